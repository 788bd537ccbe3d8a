#pragma once
// The tag view's History tab: the presence timeline of a history file over the last hour,
// day or week (scrolled and zoomed freely), a picked tag's visits as a table and its
// per-minute strength below, and the export of the visits shown as CSV. It shows the
// monitor's own history as it is written, or any other history file opened read-only.
// Every read goes through a HistoryTabWorker: the tab never reads the file on the main thread,
// and a question asked while another runs cancels that one.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "intake/clock.h"
#include "tagview/history_timeline.h"
#include "tagview/history_worker.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace veltora {

class TagNames;
class TagPlot;
class TimelineView;

class HistoryPanel final : public QWidget {
    Q_OBJECT
public:
    // `clock` gives now for "the last hour"; it must outlive the panel.
    explicit HistoryPanel(Clock& clock, QWidget* parent = nullptr);
    ~HistoryPanel() override;

    // Shows the file at `path`; `own`: the monitor's own history, read again every few
    // seconds while the span ends at now. An empty path shows "no history".
    void SetFile(const QString& path, bool own);
    const QString& File() const noexcept { return m_path; }
    bool Own() const noexcept { return m_own; }
    void SetNames(const TagNames* names);

    // The span shown: the last hour, day or week ending now.
    enum class Span { Hour, Day, Week };
    void ShowLast(Span span);
    // The span [fromMs, toMs) (kept within the timeline's limits).
    void ShowSpan(std::int64_t fromMs, std::int64_t toMs);

    // At the tag tick: the own history shown up to now is asked again every kFollowMs.
    static constexpr std::int64_t kFollowMs = 5000;
    void Refresh();

    // How long the span must hold still before a picked tag's figures are asked again.
    static constexpr int kTagSettleMs = 150;
    // Picks `tag`: its visits in the span as a table and its minutes in the plot.
    void PickTag(std::int64_t tag);

    // Writes the visits shown (the picked tag's, or every tag's in the span) as CSV to
    // `path`. Returns an empty text on success, the reason otherwise.
    QString ExportTo(const QString& path);

    // Asks for a file and shows it read-only.
    void AskAndOpen();

    const Timeline& Shown() const noexcept { return m_timeline; }
    TimelineView* View() const noexcept { return m_view; }
    HistoryTabWorker& Worker() noexcept { return *m_worker; }
    TagPlot* Plot() const noexcept { return m_plot; }
    QTableWidget* VisitTable() const noexcept { return m_visits; }
    // The tag picked, or -1.
    std::int64_t PickedTag() const noexcept { return m_picked; }

signals:
    // An answer was shown (the timeline or a tag's figures).
    void shown();

private:
    void AskTimeline();
    void AskTag();
    void OnAnswer(const HistoryAnswer& answer);
    void ShowTag(const HistoryAnswer& answer);
    void UpdateStatus();

    Clock& m_clock;
    QString m_path;
    bool m_own = false;
    const TagNames* m_names = nullptr;
    std::unique_ptr<HistoryTabWorker> m_worker;
    std::uint64_t m_timelineSerial = 0;
    std::uint64_t m_tagSerial = 0;
    // What the last timeline answer covers; a span within it is drawn without asking.
    std::int64_t m_haveFromMs = 0;
    std::int64_t m_haveToMs = 0;
    std::int64_t m_askedAtMs = 0;  // monotonic, of the last timeline question
    bool m_following = true;       // the span ends at now
    Timeline m_timeline;
    std::vector<VisitRow> m_tagVisits;
    std::int64_t m_picked = -1;
    QString m_status;
    QString m_tagStatus;

    QComboBox* m_cboSpan = nullptr;
    QPushButton* m_cmdEarlier = nullptr;
    QPushButton* m_cmdLater = nullptr;
    QPushButton* m_cmdNow = nullptr;
    QPushButton* m_cmdOpen = nullptr;
    QPushButton* m_cmdExport = nullptr;
    QLabel* m_lblFile = nullptr;
    TimelineView* m_view = nullptr;
    QTableWidget* m_visits = nullptr;
    TagPlot* m_plot = nullptr;
    QLabel* m_lblStatus = nullptr;
    QTimer* m_tagLater = nullptr;
};

}  // namespace veltora
