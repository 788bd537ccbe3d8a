#pragma once
// The monitor window: the port box and the Open button, the "Log Data" box, the receive
// status in the "Data" pane and the tag summary in the "Tags" pane, driven by a 100 ms
// receive tick and a 500 ms tag tick, and the status strip below the panes (the port's
// state, the traffic and outages, the log's path).

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "log/log_place.h"
#include "log/packet_log.h"
#include "serial/port_link.h"
#include "window/capture_control.h"
#include "window/port_list.h"
#include "window/report_rate.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class QCheckBox;
class QCompleter;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStandardItemModel;
class QTimer;

namespace veltora {

class TagViewer;

// Where each control sits, in twips (1/1440 inch, 15 to a pixel at 96 dpi). The labels
// inside the frames are placed relative to their frame.
struct TwipsRect {
    int left;
    int top;
    int width;
    int height;
};

// The status and tag lines the panes must show without clipping; the window scales its
// layout until they fit in the platform font.
inline constexpr const char* kWidestStatusLine = "Packets: 4294967295";
inline constexpr const char* kWidestTagLine = "-9223372036854775808 (-32768 / -32768)";

class StatusStrip;

// The status strip's own segments (see StatusStrip::SetSegment).
inline constexpr const char* kPortSegment = "port";        // the port's state
inline constexpr const char* kTrafficSegment = "traffic";  // reports per second, outages
inline constexpr const char* kLogSegment = "log";          // the log's path while logging

// The program's only window. Loaded state: the port box and Open are enabled, the timers
// are off, both panes are empty. Open moves it to the open state for the rest of the run.
// Failures never end the program: they are shown in a message box after the handler that
// met them has returned, and the window goes on.
class frmVeltora final : public QWidget {
    Q_OBJECT
public:
    // `oCom` is the link the Open button opens; the window owns it (as its child "oCom")
    // and releases it when closed. `clock` must outlive the window. Accepted packets are
    // appended to `log` while "Log Data" is checked.
    frmVeltora(std::unique_ptr<PortLink> oCom, Clock& clock, PacketLog log,
               QWidget* parent = nullptr);
    ~frmVeltora() override;

    // Fills the port box, as if the user had typed `portText`; nothing is opened.
    void SetPortText(const QString& portText);

    // Where the log lies (its path is the PacketLog's): checking "Log Data" first makes the
    // place's folder. When that fails, or the place has no path, checking the box reports
    // why once and unchecks it again.
    void SetLogPlace(LogPlace place);

    // The most rows the tag table built by Open holds (kMaxTagRows unless set).
    void SetMaxTagRows(std::size_t rows) { m_maxTagRows = rows; }

    // Where the port box's completion list comes from (SystemPorts unless set).
    void SetPortLister(PortLister lister);

    // The strip along the bottom; other outlets add their own segments to it.
    StatusStrip& Status() const noexcept { return *m_sbrStatus; }

    // The Open button: builds a new empty tag table, hands the port box's text to the link
    // and opens it; then starts both timers, empties both panes and disables the port box
    // and the button. When the link cannot be opened, reports the link's message and
    // leaves the window as it was (loaded, timers off) so the user can try another port.
    void OpenPort();

    // The receive tick (tmrCheckBuffer): reads the link, logging while "Log Data" is
    // checked, and shows the receive status text when the tick produced one. When the log
    // cannot be written, reports why once and unchecks "Log Data"; the ticks go on.
    void CheckBuffer();

    // The tag tick (tmrCheckTags): ages the tags and shows the tag summary text; leaves the
    // Tags pane as it is while no tag has been heard.
    void CheckTags();

    // The factor applied to every twips position and size (1 when the font fits the
    // layout as designed, larger when it needs more room, but never so large that the
    // window outgrows the screen's available area).
    double LayoutScale() const noexcept { return m_scale; }
    // The largest scale not above `wanted` at which a window whose status strip is
    // `stripHeight` pixels high fits into `available` (not below 0.5).
    static double FitScale(double wanted, int stripHeight, QSize available);
    // `twips` in pixels at the window's scale.
    QRect Scaled(TwipsRect twips) const;

    const PacketIntake& Intake() const noexcept { return m_intake; }
    // For outlets that watch the accepted packets (PacketIntake::AddPacketObserver).
    PacketIntake& Intake() noexcept { return m_intake; }

    // The Tags button, Ctrl+T and a double-click on the Tags pane: shows the tag view.
    // Can be used in either state; the view never changes what this window shows.
    void ShowTagView();
    TagViewer& Tags() const noexcept { return *m_tagViewer; }

    // The session capture the ticks feed and the context menu's "Capture…" starts.
    CaptureControl& Capture() noexcept { return m_capture; }

signals:
    // A tag tick produced the tag summary text `summary`.
    void tagsChecked(const std::string& summary);
    // A failure message was put on screen (its message box is open).
    void reported(const QString& message);
    // A tag tick has run, whether or not it produced a summary (after the Tags pane got its
    // text).
    void tagTickDone();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void PlaceControls();
    double ComputeScale() const;
    // Shows `message` in a message box once the running handler has returned: a modal
    // loop inside a tick would let the next tick start inside it.
    void Report(const QString& message);
    void ShowReport(const QString& message);
    void ShowLinkLost(const QString& device, const QString& reason);
    void ShowLinkRestored();
    void LogToggled(bool checked);
    void ShowTraffic();
    void FitWindowHeight();
    void RefreshPortCompletions();
    QString ClockTime() const;

    Clock& m_clock;
    CaptureControl m_capture;  // before the intake, which runs on its tick clock
    PacketIntake m_intake;
    // After m_intake, so it goes first: it records what the intake accepts.
    std::unique_ptr<TagViewer> m_tagViewer;
    PortLink* m_oCom = nullptr;  // child of the window until it is closed
    double m_scale = 1.0;
    LogPlace m_logPlace;
    PortLister m_portLister;
    ReportRate m_rate;
    int m_outages = 0;
    QString m_lastOutage;  // the time of the last outage, "10:42:13"
    std::size_t m_maxTagRows = kMaxTagRows;
    std::int64_t m_shownUnadded = 0;  // the unadded packets the Data pane's tip tells of
    std::int64_t m_trafficShownMs = 0;  // when the traffic line was last written (monotonic)

    QLabel* m_lblPort = nullptr;
    QLineEdit* m_txtPort = nullptr;
    QCompleter* m_portCompleter = nullptr;
    QStandardItemModel* m_portModel = nullptr;
    QPushButton* m_cmdOpen = nullptr;
    QCheckBox* m_chkLog = nullptr;
    QPushButton* m_cmdTags = nullptr;
    QGroupBox* m_fraData = nullptr;
    QLabel* m_lblData = nullptr;
    QGroupBox* m_fraTags = nullptr;
    QScrollArea* m_scrTags = nullptr;
    QLabel* m_lblTags = nullptr;
    StatusStrip* m_sbrStatus = nullptr;
    QTimer* m_tmrCheckBuffer = nullptr;
    QTimer* m_tmrCheckTags = nullptr;
};

}  // namespace veltora
