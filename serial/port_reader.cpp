#include "serial/port_reader.h"

#include <fcntl.h>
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
    // Non-blocking reads: the thread sleeps in poll(), beside the eventfd Stop writes.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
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
    m_room.notify_one();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
}

std::size_t PortReader::Count() const {
    const std::lock_guard lock(m_mutex);
    return m_buffer.size();
}

std::string PortReader::Take() {
    std::string bytes;
    {
        const std::lock_guard lock(m_mutex);
        bytes.swap(m_buffer);
    }
    m_room.notify_one();
    return bytes;
}

bool PortReader::Ended() const {
    const std::lock_guard lock(m_mutex);
    return m_ended;
}

void PortReader::End(int error) {
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_onEnd(error);
}

void PortReader::Run() {
    std::string chunk(kChunk, '\0');
    for (;;) {
        std::size_t room = 0;
        {
            // While the buffer is full the device is left alone until Take makes room.
            std::unique_lock lock(m_mutex);
            m_room.wait(lock, [this] { return m_stop || m_buffer.size() < m_limit; });
            if (m_stop) return;
            room = m_limit - m_buffer.size();
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            End(errno);
            return;
        }
        if (fds[1].revents != 0) continue;  // Stop: seen at the top
        if (fds[0].revents == 0) continue;
        // Everything there is, up to the room left; a hung-up terminal still gives what it
        // holds before its end of file.
        for (;;) {
            const ssize_t n = ::read(m_fd, chunk.data(), std::min(room, chunk.size()));
            if (n > 0) {
                const std::lock_guard lock(m_mutex);
                m_buffer.append(chunk.data(), static_cast<std::size_t>(n));
                room -= static_cast<std::size_t>(n);
                if (room == 0) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // 0: the end of file of a hung-up terminal; EIO: the far end went away, an
            // adapter was pulled out.
            End(n == 0 ? 0 : errno);
            return;
        }
    }
}

}  // namespace veltora
