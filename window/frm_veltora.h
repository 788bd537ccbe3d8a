#pragma once
// The monitor window: the port box and the Open button, the "Log Data" box, the receive
// status in the "Data" pane and the tag summary in the "Tags" pane, driven by a 100 ms
// receive tick and a 500 ms tag tick, and the status strip below the panes (the port's
// state, the traffic and outages, the log's path).

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "intake/packet_intake.h"
#include "session/capture_control.h"
#include "session/monitor_session.h"
#include "window/port_list.h"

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

class SummaryLabel;
class TagViewer;
class WindowMqtt;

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
inline constexpr const char* kHistorySegment = "history";  // the history when not fine

// The program's only window, a face of the monitor session it is given. Loaded state: the
// port box and Open are enabled, the ticks are off, both panes are empty. Open moves it to
// the open state for the rest of the run. Failures never end the program: they are shown
// in a message box after the handler that met them has returned, and the window goes on.
class frmVeltora final : public QWidget {
    Q_OBJECT
public:
    // Draws what `session` publishes; the window owns it (as its child "session") and stops
    // it when closed. The session's options fill the port box, check "Log Data" (--log,
    // --log-file) and, with MQTT, add the broker's line to the status strip; the strip has
    // room from the start for the capture's and the broker's lines they will show.
    explicit frmVeltora(std::unique_ptr<MonitorSession> session, QWidget* parent = nullptr);
    ~frmVeltora() override;

    // Fills the port box, as if the user had typed `portText`; nothing is opened.
    void SetPortText(const QString& portText);

    // Where the port box's completion list comes from (SystemPorts unless set).
    void SetPortLister(PortLister lister);

    // The strip along the bottom; other outlets add their own segments to it.
    StatusStrip& Status() const noexcept { return *m_sbrStatus; }

    // The Open button: the session opens the port box's text with a new empty tag table;
    // then both panes are emptied and the port box and the button disabled. When the link
    // cannot be opened, reports the link's message and leaves the window as it was
    // (loaded, ticks off) so the user can try another port.
    void OpenPort();

    // The session's receive tick (tmrCheckBuffer), as its timer runs it: the Data pane
    // shows the receive status text when the tick produced one. When the log cannot be
    // written, reports why once and unchecks "Log Data"; the ticks go on.
    void CheckBuffer() { m_session->CheckBuffer(); }

    // The session's tag tick (tmrCheckTags): the Tags pane shows the tag summary text; it
    // stays as it is while no tag has been heard.
    void CheckTags() { m_session->CheckTags(); }

    // The factor applied to every twips position and size (1 when the font fits the
    // layout as designed, larger when it needs more room, but never so large that the
    // window outgrows the screen's available area).
    double LayoutScale() const noexcept { return m_scale; }
    // The largest scale not above `wanted` at which a window whose status strip is
    // `stripHeight` pixels high fits into `available` (not below 0.5).
    static double FitScale(double wanted, int stripHeight, QSize available);
    // `twips` in pixels at the window's scale.
    QRect Scaled(TwipsRect twips) const;

    MonitorSession& Session() const noexcept { return *m_session; }
    const PacketIntake& Intake() const noexcept { return m_session->Intake(); }

    // The Tags button, Ctrl+T and a double-click on the Tags pane: shows the tag view.
    // Can be used in either state; the view never changes what this window shows.
    void ShowTagView();
    TagViewer& Tags() const noexcept { return *m_tagViewer; }

    // The session capture the ticks feed and the context menu's "Capture…" starts.
    CaptureControl& Capture() noexcept { return m_session->Capture(); }

    // The broker's line on the status strip; nullptr without MQTT.
    WindowMqtt* Mqtt() const noexcept { return m_mqtt; }

signals:
    // A failure message was put on screen (its message box is open).
    void reported(const QString& message);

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
    void ShowReceived(const ReceiveFigures& figures);
    void ShowLinkLost(const QString& device);
    void ShowReading();
    void LogToggled(bool checked);
    void ShowTraffic();
    void FitWindowHeight();
    void RefreshPortCompletions();

    MonitorSession* m_session = nullptr;  // child of the window
    // After the session's history is kept; closed with the window.
    std::unique_ptr<TagViewer> m_tagViewer;
    WindowMqtt* m_mqtt = nullptr;
    double m_scale = 1.0;
    PortLister m_portLister;
    std::int64_t m_shownUnadded = 0;    // the unadded packets the Data pane's tip tells of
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
    SummaryLabel* m_lblTags = nullptr;
    StatusStrip* m_sbrStatus = nullptr;
};

}  // namespace veltora
