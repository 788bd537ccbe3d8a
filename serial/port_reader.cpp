#include "serial/port_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // Blocking reads: the thread sleeps in read() itself, one system call per wake-up.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    m_thread = std::thread(&PortReader::Run, this);
}

PortReader::~PortReader() {
    Stop();
}

void PortReader::Stop() {
    if (!m_thread.joinable()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_room.notify_one();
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
        // Returns as soon as there is a byte, with all there are; or after the tenth of a
        // second the terminal is set to wait (VTIME), with 0, so that Stop is seen.
        const ssize_t n = ::read(m_fd, chunk.data(), std::min(room, chunk.size()));
        if (n > 0) {
            const std::lock_guard lock(m_mutex);
            m_buffer.append(chunk.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            End(errno);  // EIO: the far end went away, an adapter was pulled out
            return;
        }
        // 0 is the wait running out, or the end of file of a hung-up terminal, which
        // then polls as hung up.
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, 0) != 1 || (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        // Hung up: whatever is still readable first, then the end.
        const ssize_t last = ::read(m_fd, chunk.data(), std::min(room, chunk.size()));
        if (last > 0) {
            const std::lock_guard lock(m_mutex);
            m_buffer.append(chunk.data(), static_cast<std::size_t>(last));
            continue;
        }
        End(last == 0 ? 0 : errno);
        return;
    }
}

}  // namespace veltora
