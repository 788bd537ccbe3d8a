/*
 * Records a session as script lines in a regular file. An event first adds the wait since the last
 * timed line, then its own line, to a buffer in memory; ticks and link events flush that buffer,
 * while reads and log changes stay in it until then. Open must succeed before events count: an
 * open descriptor is what marks the capture as active. A failed write or the size limit closes the
 * descriptor, so later events do nothing, and the reason waits for TakeFailure or the next Open.
 */
#include "capture/session_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "capture/scenario_text.h"

namespace veltora {
namespace {

// An rx line holds at most this many bytes of a read, so lines stay readable.
constexpr std::size_t kMaxRxBytes = 4096;

// An `err` of 0 leaves the system's reason out.
std::string Failure(const std::string& path, const char* what, int err) {
    std::string message = "Capture stopped: ";
    message += what;
    message += ' ';
    message += path;
    if (err != 0) {
        message += ": ";
        message += std::strerror(err);
    }
    return message;
}

// "2026-03-14T15:09:26.789+01:00": the local time of `wallMs` with its offset.
std::string IsoLocal(std::int64_t wallMs) {
    // Rounds down for times before 1970 too, so that `ms` stays within 0..999: -1 gives second -1
    // and 999 ms.
    const std::int64_t seconds = wallMs >= 0 ? wallMs / 1000 : -((-wallMs + 999) / 1000);
    const auto ms = static_cast<int>(wallMs - seconds * 1000);
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text(stamp, n);
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    n = std::strftime(stamp, sizeof stamp, "%z", &local);  // "+0100"
    // Puts the colon into "+0100"; a zone text of any other length is left out.
    if (n == 5) {
        text.append(stamp, 3);
        text += ':';
        text.append(stamp + 3, 2);
    }
    return text;
}

// The remainder of a negative number is negative in C++, so -1 would give -1; adding 1000 and
// reducing again gives 999.
std::int64_t FloorMod1000(std::int64_t ms) {
    return ((ms % 1000) + 1000) % 1000;
}

}  // namespace

SessionCapture::~SessionCapture() {
    Close();
}

std::string SessionCapture::Open(const std::string& path, std::string_view device,
                                 const ClockReading& start, bool logging, std::uint64_t maxBytes) {
    // Comes before the fields are reset, because closing still writes the held lines of the
    // running capture under its own path, size and limit.
    Close();
    m_failure.reset();
    m_held.clear();
    m_size = 0;
    m_path = path;
    m_max = maxBytes;

    // O_NONBLOCK: a FIFO without a reader must not stall the window; it is refused below.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        // ENXIO is what a FIFO without a reader gives here; the stat picks the clearer message for
        // it.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return "Cannot capture into " + path + ": it is not a regular file";
        }
        return "Cannot capture into " + path + ": " + std::strerror(err);
    }
    struct stat st {};
    // Catches what opens without error but is no plain file, such as a FIFO that has a reader. It
    // asks the descriptor, so the answer is about the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "Cannot capture into " + path + ": it is not a regular file";
    }
    // Truncated only now that it is known to be a plain file.
    if (::ftruncate(fd, 0) != 0) {
        // Saved first, as close may change errno.
        const int err = errno;
        ::close(fd);
        return "Cannot capture into " + path + ": " + std::strerror(err);
    }
    m_fd = fd;

    // A start reading of 5734 gives phase 734 and origin 5000, so the WaitUntil below writes "wait
    // 0.734" and replay time keeps the clock's place within its second.
    const std::int64_t phase = FloorMod1000(start.monotonicMs);
    m_originMs = start.monotonicMs - phase;
    m_atMs = 0;
    m_logging = false;
    std::string header = "# veltora capture " VELTORA_VERSION " ";
    header += scenario::Escape(device.empty() ? std::string_view("-") : device);
    header += ' ';
    header += IsoLocal(start.wallMs);
    Line(header);
    WaitUntil(start);
    if (logging) Logging(true, start);
    Flush();
    return {};
}

// Waits are differences from m_atMs, which moves only when a wait is written. With origin 5000 and
// m_atMs 734, a reading of 5834 writes "wait 0.100". After a clock step back, m_atMs stays, and
// waits resume once the clock passes it.
void SessionCapture::WaitUntil(const ClockReading& now) {
    const std::int64_t target = now.monotonicMs - m_originMs;
    if (target <= m_atMs) return;  // zero waits (and a clock that went back) write nothing
    Line("wait " + scenario::FormatWait(target - m_atMs));
    m_atMs = target;
}

void SessionCapture::Line(std::string_view text) {
    m_held.append(text);
    m_held += '\n';
}

void SessionCapture::Read(std::string_view bytes, const ClockReading& now) {
    if (!Active() || bytes.empty()) return;
    WaitUntil(now);
    // One report a line where the reader's terminators allow: LF CR ends a report.
    while (!bytes.empty()) {
        // The limit counts bytes before escaping; the written line can be up to four times as
        // long.
        std::size_t cut = std::min(bytes.size(), kMaxRxBytes);
        const std::size_t end = bytes.substr(0, cut).find("\n\r");
        // Keeps both terminators with their report: "A", LF, CR, "B" becomes one line for A with
        // its LF CR and another for B.
        if (end != std::string_view::npos) cut = end + 2;
        Line("rx " + scenario::Escape(bytes.substr(0, cut)));
        bytes.remove_prefix(cut);
    }
}

void SessionCapture::ReceiveTick(const ClockReading& now) {
    if (!Active()) return;
    WaitUntil(now);
    Line("buffer");
    Flush();
}

void SessionCapture::TagTick(const ClockReading& now) {
    if (!Active()) return;
    WaitUntil(now);
    Line("tags");
    Flush();
}

void SessionCapture::Logging(bool on, const ClockReading& now) {
    if (!Active() || on == m_logging) return;
    m_logging = on;
    WaitUntil(now);
    Line(on ? "log on" : "log off");
}

void SessionCapture::Lost(std::string_view reason, const ClockReading& now) {
    if (!Active()) return;
    WaitUntil(now);
    // Escaping keeps a line break in the reason from starting a line that would be read as a
    // command.
    Line("# lost " + scenario::Escape(reason));
    Flush();
}

void SessionCapture::Back(const ClockReading& now) {
    if (!Active()) return;
    WaitUntil(now);
    Line("# back");
    Flush();
}

void SessionCapture::Close() {
    if (!Active()) return;
    Flush();
    // Checked again because the Flush above may have stopped the capture and closed the
    // descriptor.
    if (m_fd >= 0) {
        if (::close(m_fd) != 0 && !m_failure) m_failure = Failure(m_path, "cannot finish", errno);
        m_fd = -1;
    }
}

std::optional<std::string> SessionCapture::TakeFailure() {
    return std::exchange(m_failure, std::nullopt);
}

// m_size counts only bytes of completed flushes and never passes m_max, so the room left cannot
// wrap below zero.
void SessionCapture::Flush() {
    if (m_fd < 0 || m_held.empty()) return;
    std::string_view out = m_held;
    bool capped = false;
    if (m_size + out.size() > m_max) {
        // Whole lines only, up to the limit.
        const std::uint64_t room = m_max - m_size;
        // Finds the last line end that still fits. With room 10 and "buffer" and "tags" held (7
        // and 5 bytes with their LFs), the search starts at index 9, finds the LF at 6, and only
        // "buffer" is written. Room 0 is handled apart because room - 1 would wrap and match the
        // last LF.
        const std::size_t lastLf = room == 0 ? std::string_view::npos : out.rfind('\n', room - 1);
        out = lastLf == std::string_view::npos ? std::string_view() : out.substr(0, lastLf + 1);
        capped = true;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        // A write may take only part of the bytes, so the loop goes on from `done`.
        const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The rest of the write names the cause (ENOSPC on a full disk); the torn line
            // is cut off so the file still replays.
            const int err = n < 0 ? errno : EIO;
            // m_size has not moved yet, so this drops all that the current flush wrote, back to
            // the end of the last completed one.
            if (done > 0) (void)::ftruncate(m_fd, static_cast<off_t>(m_size));
            Stop(Failure(m_path, "cannot write", err));
            return;
        }
    }
    m_size += out.size();
    m_held.clear();
    if (capped) {
        Stop("Capture stopped: " + m_path + " reached its size limit of " + std::to_string(m_max) +
             " bytes");
    }
}

// Closes directly instead of through Close, which would call Flush again. An earlier reason not
// yet taken is kept.
void SessionCapture::Stop(std::string why) {
    m_held.clear();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_failure) m_failure = std::move(why);
}

}  // namespace veltora
