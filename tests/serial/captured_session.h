#pragma once
// A monitoring session with a capture, wired as a window or a headless runner wires it:
// the tty link read through a capture tap, one clock reading per tick shared by the
// intake and the capture, a 100 ms receive tick and a 500 ms tag tick, and the link's
// losses written down. Records the texts the ticks produced, escaped as veltora-replay
// prints them, so a replay of the capture can be held against them.

#include <QObject>
#include <QString>
#include <QTimer>
#include <string>
#include <vector>

#include "capture/capture_tap.h"
#include "capture/scenario_text.h"
#include "capture/session_capture.h"
#include "capture/tick_clock.h"
#include "intake/packet_intake.h"
#include "serial/tty_link.h"

namespace veltora::testing {

class CapturedSession {
public:
    // `logPath`: where the packet log goes (empty: none).
    CapturedSession(std::string logPath)
        : m_clock(m_system),
          m_intake(m_clock, PacketLog(std::move(logPath), LinkPolicy::Follow)),
          m_tap(m_link, m_capture, m_clock) {
        m_receive.setInterval(100);
        m_tags.setInterval(500);
        QObject::connect(&m_receive, &QTimer::timeout, &m_receive, [this] { ReceiveTick(); });
        QObject::connect(&m_tags, &QTimer::timeout, &m_tags, [this] { TagTick(); });
        QObject::connect(&m_link, &PortLink::linkLost, &m_receive,
                         [this](const QString&, const QString& reason) {
                             m_capture.Lost(reason.toStdString(), m_clock.Hold());
                         });
        QObject::connect(&m_link, &PortLink::linkRestored, &m_receive,
                         [this](const QString&) { m_capture.Back(m_clock.Hold()); });
    }

    // Opens `device` and starts capturing into `capturePath` and ticking. Empty on
    // success, else what failed.
    QString Start(const QString& device, const std::string& capturePath,
                  std::uint64_t maxBytes = kDefaultCaptureMaxBytes) {
        m_link.SetCommPort(device);
        m_link.SetRetryInterval(std::chrono::milliseconds(50));
        if (QString error = m_link.PortOpen(); !error.isEmpty()) return error;
        m_intake.dbBuildRS();
        const std::string error = m_capture.Open(capturePath, m_link.DeviceName().toStdString(),
                                                 m_clock.Hold(), m_logging, maxBytes);
        if (!error.empty()) return QString::fromStdString(error);
        m_receive.start();
        m_tags.start();
        return {};
    }

    // "Log Data" checked or not, from the next receive tick on.
    void SetLogging(bool on) { m_logging = on; }

    void ReceiveTick() {
        const ClockReading now = m_clock.Hold();
        m_capture.Logging(m_logging, now);
        const PacketIntake::Tick tick = m_intake.CheckBuffer(m_tap, m_logging);
        m_capture.ReceiveTick(now);
        // In the order veltora-replay prints them: the status text last.
        if (tick.logFailure) {
            m_shown.push_back("failure " + scenario::Escape(*tick.logFailure));
            m_logging = false;  // as the window unchecks its box
        }
        if (tick.status) m_shown.push_back("data " + scenario::Escape(*tick.status));
    }

    void TagTick() {
        const ClockReading now = m_clock.Hold();
        const auto text = TextOf(m_intake.CheckTags());
        m_capture.TagTick(now);
        if (text) m_shown.push_back("tags " + scenario::Escape(*text));
    }

    void Stop() {
        m_receive.stop();
        m_tags.stop();
        m_capture.Close();
    }

    TtyLink& Link() { return m_link; }
    SessionCapture& Capture() { return m_capture; }
    const PacketIntake& Intake() const { return m_intake; }
    // "data ..." / "tags ..." / "failure ..." lines, in the order the ticks produced them.
    const std::vector<std::string>& Shown() const { return m_shown; }

private:
    SystemClock m_system;
    TickClock m_clock;
    TtyLink m_link;
    PacketIntake m_intake;
    SessionCapture m_capture;
    CaptureTap m_tap;
    QTimer m_receive;
    QTimer m_tags;
    bool m_logging = false;
    std::vector<std::string> m_shown;
};

}  // namespace veltora::testing
