#pragma once
// A session written down as it happens, as a script veltora-replay runs: every read from
// the link, every tick, the log box and the reader's comings and goings, with the time
// between them.
//
// The file:
//     # veltora capture VERSION DEVICE START      START: ISO 8601, local, with its offset
//     wait 0.734                                  puts the replay clock on the session's phase
//     log on                                      when "Log Data" was checked at the start
//     wait 0.100
//     rx RX: 12,345,3,0\n\r                       the bytes of one read, cut after each LF CR
//     buffer                                      a receive tick
//     tags                                        a tag tick
//     # lost REASON                               the reader went away (escaped reason)
//     # back                                      it came back
//
// Ageing counts whole seconds of the monitor's clock, and the replay clock starts at .000,
// so the first `wait` is where the monitor's clock stood within its second when capturing
// began; after it, each `wait` is the time since the line before it, and zero waits are
// left out. Times are the monotonic readings handed in.
//
// For a replay that agrees tick for tick, the readings handed in must be the ones the
// receive and tag ticks used: build the intake on a TickClock (capture/tick_clock.h), take
// one reading with Hold() at the start of each tick and each link event, and hand that
// reading here. Feed Read through a CaptureTap (capture/capture_tap.h) around the link the
// receive tick reads.
//
// Everything is written with plain writes at each tick and each link event, so a kill or a
// pulled plug loses at most the lines of the tick in progress. Capturing never stops the
// monitoring: when the file cannot be written, or would pass its size limit, capturing
// stops, the file is left ending on a whole line, and TakeFailure says why once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intake/clock.h"

namespace veltora {

inline constexpr std::uint64_t kDefaultCaptureMaxBytes = std::uint64_t{1} << 30;  // 1 GiB

class SessionCapture {
public:
    SessionCapture() = default;
    ~SessionCapture();
    SessionCapture(const SessionCapture&) = delete;
    SessionCapture& operator=(const SessionCapture&) = delete;

    // Starts capturing into `path`, replacing what the file held. `device` is the port
    // being read, `start` the clock reading at the start, `logging` whether "Log Data" is
    // checked then. A capture already running is closed first. The file is never larger
    // than `maxBytes`. Only a regular file is written (a symbolic link is followed: the
    // user named the path); the open does not block.
    // Returns an empty string on success; otherwise a message naming the file and the
    // reason, and nothing is captured.
    std::string Open(const std::string& path, std::string_view device, const ClockReading& start,
                     bool logging = false, std::uint64_t maxBytes = kDefaultCaptureMaxBytes);

    // The bytes one read from the link returned (nothing for an empty read). Held until
    // the next tick or link event writes them out.
    void Read(std::string_view bytes, const ClockReading& now);
    // A receive tick ran (with or without input): writes `buffer`.
    void ReceiveTick(const ClockReading& now);
    // A tag tick ran: writes `tags`.
    void TagTick(const ClockReading& now);
    // The state of "Log Data"; writes `log on` / `log off` only when it changed.
    void Logging(bool on, const ClockReading& now);
    // The reader went away, and why (one line; escaped as rx text is).
    void Lost(std::string_view reason, const ClockReading& now);
    // The reader is read again.
    void Back(const ClockReading& now);

    // Writes what is held and stops capturing. Safe to call when not capturing.
    void Close();

    // Why capturing stopped by itself (the size limit, a write failure), once; empty
    // otherwise and on later calls.
    std::optional<std::string> TakeFailure();

    // Bytes in the file so far.
    std::uint64_t Size() const noexcept { return m_size; }
    // True from a successful Open until Close, the size limit or a write failure.
    bool Active() const noexcept { return m_fd >= 0; }
    const std::string& Path() const noexcept { return m_path; }

private:
    // Adds the wait from the last line to `now`.
    void WaitUntil(const ClockReading& now);
    void Line(std::string_view text);
    // Writes the held lines, stopping at the size limit or a failure.
    void Flush();
    void Stop(std::string why);

    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_max = 0;
    std::uint64_t m_size = 0;
    std::string m_held;           // whole lines not yet written
    std::int64_t m_originMs = 0;  // monotonic reading at replay time 0
    std::int64_t m_atMs = 0;      // replay time of the last line
    bool m_logging = false;
    std::optional<std::string> m_failure;
};

}  // namespace veltora
