#pragma once
// The window "Veltora – Tags": every tag in a sortable, filterable table with its
// strength over time in a plot below, and the history's export to CSV. An ordinary
// window of its own (taskbar entry, resizable); its size and splitter position are kept
// in QSettings, and it is always placed wholly on screen, frame included. The table's
// Tag ID column stays in view when scrolling sideways, and its rows keep their order
// while the pointer is over it or the keys move in it. It only reads the tag table and
// the history; nothing in it changes what the main window shows.

#include <QMargins>
#include <QWidget>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "intake/clock.h"
#include "session/tag_history.h"
#include "tags/tag_table.h"
#include "tagview/expected_tags.h"
#include "visits/visit_tracker.h"

class QCheckBox;
class QHBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
class QTableWidget;

namespace veltora {

class HistoryPanel;
class HistoryTabWorker;
struct HistoryAnswer;
class TagFilterModel;
class TagNames;
class TagPlot;
class TagTableModel;

class TagView final : public QWidget {
    Q_OBJECT
public:
    // All three must outlive the view.
    TagView(const TagTable& table, const TagHistory& history, Clock& clock,
            QWidget* parent = nullptr);
    ~TagView() override;

    // The tag tick: brings the table up to date, and the plot too while it is shown and
    // not paused, once its span has moved on by a pixel since it was last drawn (every
    // tick for the last minute, every other for 10 minutes); the time axis ends at now.
    // Does nothing while the window is hidden or minimised.
    void Refresh();

    // The names the Name column shows (nullptr: none), shown at once; call it again when
    // they were read again. `names` must outlive the view.
    void SetNames(const TagNames* names);

    // The time after which a named tag heard in this run is listed as missing.
    void SetMissingAfterMs(std::int64_t ms);
    // The named tags listed above the table: missing ones, then those not heard since Open.
    const std::vector<ExpectedTag>& Expected() const noexcept { return m_expected; }

    // The history file the History tab shows (empty: none); `own`: the monitor's own,
    // followed as it is written.
    void SetHistoryFile(const QString& path, bool own);
    // The History tab's panel, made on first use (the tab itself is not brought forward).
    HistoryPanel* HistoryTab();
    // Brings the History tab forward.
    void ShowHistoryTab();

    // The plot's span in minutes: 1, 10 or 60. Until the user picks one in the span box,
    // the view opens at the shortest that holds the plotted tags' samples.
    void SetSpanMinutes(int minutes);
    int SpanMinutes() const noexcept { return m_spanMinutes; }

    // The history indices of the selected tags, in table order (empty: none selected).
    std::vector<std::size_t> SelectedTags() const;
    // The tags the plot shows: the first kMostPlotted selected; with none selected, the
    // kPlottedWhenNoneSelected heard last, picked again only once one of them goes quiet
    // or more tags are there to pick from (so the plot does not change its lines on every
    // tick).
    std::vector<std::size_t> PlottedTags();

    // Writes the history of the selected tags (all when none is selected) to `path`.
    // Returns an empty text on success, and the bottom line then says "Exported N samples
    // of K tags to PATH"; otherwise shows the failure in a message box and returns it.
    QString ExportTo(const QString& path);
    // What an export now would write, as the export dialog's title says it.
    QString ExportScopeText() const;

    // Why the rows' order is held, if it is: the pointer over the table, or a key pressed
    // in it within the last kKeyHoldMs.
    enum class Hold { None, Pointer, Keys };
    static constexpr std::int64_t kKeyHoldMs = 3000;
    Hold OrderHold() const;
    // Reads the hold again and tells the table and the bottom line.
    void UpdateHold();

    // Moves and shrinks the window, as it needs, so that it lies wholly on its screen's
    // free area with its frame.
    void FitToScreen();

    // The bottom line's row, for further buttons.
    QHBoxLayout* BottomLine() const noexcept { return m_bottom; }

    // The selected rows as tab-separated text: a header line, then one line per row in
    // table order, each ended by LF. Empty when nothing is selected.
    QString SelectedRowsText() const;

    TagTableModel* Model() const noexcept { return m_model; }
    TagFilterModel* Proxy() const noexcept { return m_proxy; }
    TagPlot* Plot() const noexcept { return m_plot; }

signals:
    // An export failed; its message box is open.
    void exportFailed(const QString& message);
    // "Raw lines…" was pressed: the monitor's Raw view is wanted.
    void rawLinesAsked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RefreshPlot();
    void RefreshExpected();
    void AskHeardBefore();
    void OnHeardBefore(const HistoryAnswer& answer);
    int FittingSpanMinutes();
    void RefreshNotice();
    void RefreshNote();
    // The window manager's frame around the window, or kAssumedFrame while unknown.
    QMargins FrameMargins() const;
    void CopySelection();
    void AskAndExport();

    const TagHistory& m_history;
    Clock& m_clock;
    int m_spanMinutes = 10;
    bool m_spanPicked = false;          // by the user, in the span box
    std::vector<std::size_t> m_recent;  // picked while nothing is selected
    // When the plot was last drawn, on the monotonic clock.
    std::int64_t m_plottedAtMs = std::numeric_limits<std::int64_t>::min() / 2;

    TagTableModel* m_model = nullptr;
    TagFilterModel* m_proxy = nullptr;
    QLineEdit* m_txtFilter = nullptr;
    QCheckBox* m_chkActiveOnly = nullptr;
    QComboBox* m_cboSpan = nullptr;
    QPushButton* m_cmdPause = nullptr;
    QPushButton* m_cmdExport = nullptr;
    QSplitter* m_splTags = nullptr;
    QTabWidget* m_tabs = nullptr;
    QWidget* m_historyPage = nullptr;
    HistoryPanel* m_historyPanel = nullptr;  // made when the History tab is first shown
    QString m_historyFile;
    bool m_historyOwn = false;
    const TagNames* m_names = nullptr;
    std::int64_t m_missingAfterMs = kDefaultMissingAfterSeconds * 1000;
    std::vector<ExpectedTag> m_expected;
    std::unordered_map<std::int64_t, std::int64_t> m_heardBefore;  // from the history file
    std::unique_ptr<HistoryTabWorker> m_heardWorker;               // made with a file
    QTableWidget* m_grdExpected = nullptr;
    QTableView* m_grdTags = nullptr;
    TagPlot* m_plot = nullptr;
    QLabel* m_lblHistory = nullptr;
    QLabel* m_lblNote = nullptr;  // the hold and the last export
    QHBoxLayout* m_bottom = nullptr;
    Hold m_hold = Hold::None;
    std::int64_t m_keyMovedAtMs = std::numeric_limits<std::int64_t>::min() / 2;
    QString m_exported;  // the last export's line
    QMargins m_fittedFrame;
};

}  // namespace veltora
