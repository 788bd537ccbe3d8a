#pragma once
// The monitor without a window, on a QCoreApplication: the same receive tick (100 ms), tag
// tick (500 ms), log and reconnect as the window, with a status line once a second when
// something changed and every failure on standard error.

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "log/packet_log.h"
#include "mqtt/mqtt_outlet.h"
#include "serial/port_link.h"
#include "window/capture_control.h"
#include "window/headless_options.h"

namespace veltora {

// The terminal's picture: the Data text, the Tags text cut to what fits (the last line
// kept for "+N more"), and the status line wrapped at blanks, in `width` x `height`
// characters. Texts use CR LF between lines, as the panes; lines longer than `width` are
// cut. Returns the lines without line ends.
std::vector<std::string> ScreenLines(const std::string& dataText, const std::string& tagsText,
                                     const std::string& statusLine, int width, int height);

class HeadlessMonitor final : public QObject {
    Q_OBJECT
public:
    struct Output {
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        bool terminal = false;  // redraw a 80x25 picture in place instead of printing lines
    };

    // `link` is read once opened; `clock` must outlive the monitor. With `options.mqtt`
    // the monitor publishes there.
    HeadlessMonitor(const HeadlessOptions& options, std::unique_ptr<PortLink> link, Clock& clock,
                    PacketLog log, Output output, QObject* parent = nullptr);
    ~HeadlessMonitor() override;

    // Opens the port (a failure is printed and the port tried again every second) and
    // starts the ticks.
    void Start();

    // Ends the monitoring after the running tick: stops the ticks, prints a last status
    // line, publishes "offline" when publishing, releases the port, then emits finished(0).
    void RequestStop();

    // The ticks, as the timers run them.
    void CheckBuffer();
    void CheckTags();
    void EverySecond();
    // Hands the counters to the broker (when publishing) and shows the status when changed.
    void PublishStatusAndShow();

    // "<time> packets=.. errors=.. data=.. tags=.. active=.. link=reading|gone
    // mqtt=up|down|off dropped=.. [capture=BYTES|waiting|stopped]" at the clock's now; the
    // capture's word only with --capture: its size, or waiting for the port, or stopped by
    // itself (why is on standard error).
    std::string StatusLine() const;

    const PacketIntake& Intake() const noexcept { return m_intake; }
    MqttOutlet* Mqtt() noexcept { return m_mqtt.get(); }

signals:
    void finished(int exitCode);

private:
    void TryOpen();
    void OnLinkLost(const QString& device, const QString& reason);
    void OnLinkRestored(const QString& device);
    void Fail(const QString& message);
    std::string Figures() const;
    void Show(bool force);

    HeadlessOptions m_options;
    std::unique_ptr<PortLink> m_link;
    Clock& m_clock;
    CaptureControl m_capture;  // before the intake, which runs on its tick clock
    PacketIntake m_intake;
    Output m_output;
    std::unique_ptr<MqttOutlet> m_mqtt;
    bool m_log = false;
    bool m_open = false;
    bool m_reading = false;
    bool m_stopping = false;
    QString m_lastOpenFailure;
    std::string m_dataText;
    std::string m_tagsText;
    std::int64_t m_active = 0;
    std::string m_lastShown;
    QTimer m_tmrOpen;
    QTimer m_tmrCheckBuffer;
    QTimer m_tmrCheckTags;
    QTimer m_tmrSecond;
};

// The program's headless mode: parses the command line, runs the monitor until SIGINT or
// SIGTERM, returns the exit status.
int RunHeadless(int argc, char* argv[]);

}  // namespace veltora
