#include "serial/port_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace veltora {
namespace {

// One read takes at most this much; a terminal rarely holds more (the line discipline's
// buffer is 4 KiB), and a pseudo-terminal flood is read in a few calls per tick.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

PortReader::PortReader(int fd, std::size_t limit, EndHandler onEnd)
    : m_fd(fd), m_limit(std::max<std::size_t>(limit, 1)), m_onEnd(std::move(onEnd)) {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        m_thread = std::thread(&PortReader::Run, this);
    } catch (...) {
        ::close(m_wake);
        throw;
    }
}

PortReader::~PortReader() {
    Stop();
    ::close(m_wake);
}

void PortReader::Stop() {
    if (!m_thread.joinable()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    Wake();
    m_thread.join();
}

std::size_t PortReader::Count() const {
    const std::lock_guard lock(m_mutex);
    return m_buffer.size();
}

std::string PortReader::Take() {
    std::string bytes;
    bool wasFull = false;
    {
        const std::lock_guard lock(m_mutex);
        bytes.swap(m_buffer);
        wasFull = std::exchange(m_full, false);
    }
    if (wasFull) Wake();
    return bytes;
}

bool PortReader::Ended() const {
    const std::lock_guard lock(m_mutex);
    return m_ended;
}

void PortReader::Wake() const {
    const std::uint64_t one = 1;
    // Only fails when the counter is about to overflow, and then the thread is awake anyway.
    (void)!::write(m_wake, &one, sizeof one);
}

void PortReader::Run() {
    std::string chunk(kChunk, '\0');
    for (;;) {
        bool full = false;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stop) return;
            full = m_full;
        }
        // While the buffer is full the device is left alone (a negative fd is skipped).
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {full ? -1 : m_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Cannot happen with valid descriptors; end rather than spin.
            const int error = errno;
            {
                const std::lock_guard lock(m_mutex);
                m_ended = true;
            }
            m_onEnd(error);
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
            continue;  // the flags are read again at the top
        }
        if (fds[1].revents == 0) continue;

        // All there is, up to the room left. A hang-up (POLLHUP) is read like data: the
        // bytes before it come first, then the end of file or the error.
        for (;;) {
            std::size_t room = 0;
            {
                const std::lock_guard lock(m_mutex);
                room = m_limit - m_buffer.size();
                // Set under the same lock as the room was measured, so a Take in between
                // cannot miss it and leave the thread waiting for ever.
                if (room == 0) m_full = true;
            }
            if (room == 0) break;
            const std::size_t want = std::min(room, chunk.size());
            const ssize_t n = ::read(m_fd, chunk.data(), want);
            if (n > 0) {
                {
                    const std::lock_guard lock(m_mutex);
                    m_buffer.append(chunk.data(), static_cast<std::size_t>(n));
                }
                // A terminal hands over everything it holds, so a short read emptied it.
                if (static_cast<std::size_t>(n) < want) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            const int error = n == 0 ? 0 : errno;
            {
                const std::lock_guard lock(m_mutex);
                m_ended = true;
            }
            m_onEnd(error);
            return;
        }
    }
}

}  // namespace veltora
