#pragma once
// The site window (veltora --site URL): every reader, every tag and where it is, and the
// moves as they happen, drawn from a SiteFace. A face of its own beside frmVeltora; it knows
// no monitor session.

#include <QMainWindow>
#include <QTimer>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QTableView;

namespace veltora {

class SiteFace;
class ReaderTableModel;
class SiteTagTableModel;
struct SiteMove;

class SiteWindow final : public QMainWindow {
    Q_OBJECT
public:
    // Takes the face and starts it.
    explicit SiteWindow(std::unique_ptr<SiteFace> face, QWidget* parent = nullptr);
    ~SiteWindow() override;

    SiteFace& Face() noexcept { return *m_face; }
    // Draws the picture as it stands now (the window does so twice a second when it
    // changed).
    void Redraw();

private:
    void AddMove(const SiteMove& move);

    std::unique_ptr<SiteFace> m_face;
    ReaderTableModel* m_readers = nullptr;
    SiteTagTableModel* m_tags = nullptr;
    QTableView* m_readerView = nullptr;
    QTableView* m_tagView = nullptr;
    QPlainTextEdit* m_moves = nullptr;
    QLabel* m_broker = nullptr;
    QLabel* m_bad = nullptr;
    QLabel* m_history = nullptr;  // the site's history: on, failing or off
    QTimer m_redraw;
    bool m_dirty = true;
};

}  // namespace veltora
