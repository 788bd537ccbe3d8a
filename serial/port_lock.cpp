#include "serial/port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace veltora {
namespace {

// Whether process `pid` exists (one of another user's, which may not be signalled, too).
bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string CommandName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Writes a new lock file at `path`; 0 or the errno (EEXIST: there is one).
int Create(const std::string& path, pid_t self) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(self));
    const bool written = n > 0 && ::write(fd, text, static_cast<std::size_t>(n)) == n;
    const int error = written ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    if (!written) ::unlink(path.c_str());
    return error;
}

}  // namespace

pid_t LockOwner(const std::string& text) {
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return 0;
    long value = 0;
    const std::size_t first = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x3FFFFFFF) return 0;  // no process id is that large
    }
    if (i == first) return 0;
    if (text.find_first_not_of(" \t\r\n", i) != std::string::npos) return 0;
    return static_cast<pid_t>(value);
}

PortLock::PortLock(PortLock&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        if (!m_path.empty()) ::unlink(m_path.c_str());
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

PortLock::~PortLock() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

PortLock::Result PortLock::Take(const std::string& path, pid_t self) {
    Result result;
    // Twice at most: a stale lock removed makes room for ours.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int error = Create(path, self);
        if (error == 0) {
            result.outcome = Outcome::Taken;
            result.lock = PortLock(path);
            return result;
        }
        if (error != EEXIST) {
            result.error = error;
            return result;
        }
        // There is one: it counts only while its process lives.
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const pid_t owner = in.good() || in.eof() ? LockOwner(text.substr(0, 64)) : 0;
        if (owner > 0 && (owner == self || Alive(owner))) {
            result.outcome = Outcome::InUse;
            result.owner = owner;
            result.ownerName = CommandName(owner);
            return result;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // Stale, and not ours to remove: ignored, not obeyed.
            result.outcome = Outcome::Taken;
            return result;
        }
    }
    // Someone else keeps making it: treat as held by them.
    result.outcome = Outcome::Failed;
    result.error = EEXIST;
    return result;
}

}  // namespace veltora
