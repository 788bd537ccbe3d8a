#pragma once
// A thread that reads an open device as its bytes arrive, into a bounded buffer that the
// receive tick empties. No Qt: the tty link owns one per open device.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace veltora {

// Why a reader must read at once rather than on the tick: when a USB adapter is pulled
// out, or a pseudo-terminal's far end closes, the kernel hangs the terminal up and throws
// away what it still held. The thread sleeps in poll() until bytes come, takes all there
// are, and sleeps again, so the kernel holds the reader's bytes only for as long as the
// thread takes to wake up. An idle line wakes it never: Stop wakes it through an eventfd
// of its own. The terminal must be set to VMIN 1, VTIME 0, so that a read of 0 bytes means
// the end of file of a hung-up terminal and nothing else.
//
// Memory stays bounded whatever the device's speed: once `limit` bytes wait unread, the
// thread stops reading until Take makes room. The device's own flow control then holds
// the writer back (on a pseudo-terminal the writer blocks); nothing is dropped here.
class PortReader {
public:
    // Called once, from the reading thread, when the device has ended: a read returned end
    // of file (a pseudo-terminal's far end went away, a hung-up terminal) or failed (EIO
    // when an adapter is pulled out). `error` is the errno, 0 for end of file. Every byte
    // read before the end is in the buffer by then.
    using EndHandler = std::function<void(int error)>;

    // Starts reading `fd`, a terminal set as above, which it makes non-blocking; the reader
    // does not own or close it. `limit` bytes at most wait in the buffer (at least 1).
    // Throws std::system_error when the descriptor cannot be made non-blocking, the eventfd
    // cannot be made or the thread cannot be started.
    PortReader(int fd, std::size_t limit, EndHandler onEnd);
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;
    // Stops and joins the thread (at once: it is woken, not polled); the bytes it read stay
    // for Take. Idempotent.
    void Stop();
    // Stops; the bytes not taken go with the reader.
    ~PortReader();

    // Bytes read and not yet taken.
    std::size_t Count() const;
    // Every byte read and not yet taken, in order; afterwards the buffer is empty and the
    // thread reads again if it had stopped for a full buffer.
    std::string Take();
    // Whether the device has ended (the EndHandler has been called or is being called).
    bool Ended() const;

private:
    void Run();
    void End(int error);

    const int m_fd;
    int m_wake = -1;  // an eventfd: Stop writes it, the thread polls it beside m_fd
    const std::size_t m_limit;
    const EndHandler m_onEnd;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;  // Take made room, or Stop
    std::string m_buffer;            // guarded by m_mutex
    bool m_stop = false;             // guarded
    bool m_ended = false;            // guarded
    std::thread m_thread;
};

}  // namespace veltora
