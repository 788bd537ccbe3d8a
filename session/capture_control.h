#pragma once
// A session capture as the window and the headless monitor run it: armed with a file
// (--capture FILE or the window's menu), started once the port is open, fed by the receive
// and tag ticks and the link's losses, and telling its owner what it is doing.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "capture/capture_tap.h"
#include "capture/session_capture.h"
#include "capture/tick_clock.h"
#include "intake/clock.h"
#include "serial/port_link.h"

namespace veltora {

// The owner builds its intake on TickClock(), reads the link through Source(), and calls
// BeginReceive/EndReceive around every receive tick and BeginTags/EndTags around every tag
// tick, capturing or not: the ticks' clock readings are taken here, so the capture's times
// are exactly the ones the ticks used.
class CaptureControl final : public QObject {
    Q_OBJECT
public:
    // `source` must outlive the control.
    explicit CaptureControl(Clock& source, QObject* parent = nullptr);
    ~CaptureControl() override;

    // The clock to build the intake on: it holds one reading per tick.
    Clock& TickClock() noexcept { return m_clock; }

    // The link the receive tick reads. Until Attach, Source() reads nothing. A link that is
    // destroyed ends the capture (what is held is written first).
    void Attach(PortLink& link);
    // What the receive tick reads: the attached link, each read passed to the capture.
    SerialLink& Source() noexcept;

    // The size no capture file may pass (kDefaultCaptureMaxBytes unless set); applies to the
    // captures started after it.
    void SetMaxBytes(std::uint64_t bytes) noexcept { m_maxBytes = bytes; }
    std::uint64_t MaxBytes() const noexcept { return m_maxBytes; }

    // Captures into `path`, replacing the file: at once when the attached link's port is
    // open (`logging`: whether "Log Data" is checked now), otherwise from PortOpened on.
    // A capture running or waiting is ended first. When the file cannot be opened, returns
    // the reason (and emits failed with it); nothing is captured then. Empty otherwise.
    QString Start(const QString& path, bool logging);
    // The port was opened: a capture waiting for it starts. A failure to open the file is
    // emitted as failed.
    void PortOpened(bool logging);
    // Ends the capture, running or waiting, writing what is held. The status goes empty.
    void Stop();

    // The receive tick: Begin before the intake reads (`logging`: whether this tick logs),
    // End after it.
    void BeginReceive(bool logging);
    void EndReceive();
    // The tag tick, likewise.
    void BeginTags();
    void EndTags();

    bool Active() const noexcept { return m_capture.Active(); }
    // Armed with a file, and the port not open yet.
    bool Waiting() const noexcept { return !m_pending.isEmpty(); }
    QString Path() const { return m_path; }
    std::uint64_t Size() const noexcept { return m_capture.Size(); }

    // One line for a status strip: "Capturing to PATH: 1.20 MiB of 1.00 GiB", "Capture to
    // PATH starts when the port opens", the reason capturing stopped by itself, or empty
    // when the user stopped it or it never ran.
    QString StatusText() const { return m_status; }

signals:
    // StatusText changed (at a start or stop, and at the ticks as the size grows; never per
    // byte).
    void statusChanged(const QString& text);
    // Capturing stopped by itself (the size limit, a write failure) or its file could not be
    // opened. Once per cause; the monitoring goes on.
    void failed(const QString& message);

private:
    bool PortIsOpen() const;
    QString Open(const QString& path, bool logging);
    void TakeFailure();
    void SetStatus(const QString& text);
    void ShowSize();

    veltora::TickClock m_clock;
    SessionCapture m_capture;
    PortLink* m_link = nullptr;
    std::unique_ptr<CaptureTap> m_tap;
    std::uint64_t m_maxBytes = kDefaultCaptureMaxBytes;
    QString m_pending;  // the file waiting for the port to open
    QString m_path;     // the file last started
    QString m_status;
    bool m_lost = false;  // the link is lost now
    QString m_lostReason;
    ClockReading m_now;  // the reading of the tick in progress
};

}  // namespace veltora
