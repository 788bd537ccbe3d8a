#include "log/packet_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace veltora {
namespace {

std::string Failure(const std::string& path, const char* what, int err) {
    std::string message = "Cannot write the packet log ";
    message += path.empty() ? std::string("(its folder could not be found)") : path;
    message += ": ";
    message += what;
    if (err != 0) {
        message += ": ";
        message += std::strerror(err);
    }
    return message;
}

// Why an open failed, in words for the user where the system's error says little.
std::string OpenFailure(const std::string& path, int err, bool refusesLinks) {
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    if (err == ELOOP && refusesLinks && known && S_ISLNK(st.st_mode)) {
        return Failure(path, "it is a symbolic link, which the log does not follow here", 0);
    }
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        return Failure(path, "it is a FIFO, not a regular file", 0);
    }
    return Failure(path, "cannot open it", err);
}

}  // namespace

std::string PacketLog::PathBesideExecutable() {
    std::string exe;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    exe.assign(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash + 1) + kLogFileName;
}

std::string PacketLog::FormatLine(std::string_view payload, std::int64_t wallMs) {
    const std::time_t seconds =
        static_cast<std::time_t>(wallMs >= 0 ? wallMs / 1000 : -((-wallMs + 999) / 1000));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"  // the user's own short date format is wanted
    std::size_t n = std::strftime(stamp, sizeof stamp, "%x %X", &local);
#pragma GCC diagnostic pop
    if (n == 0) n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp, n);
    line += '\t';
    line.append(payload);
    line += "\r\n";
    return line;
}

std::string PacketLog::LogPacket(std::string_view payload, std::int64_t wallMs) const {
    if (m_path.empty()) return Failure(m_path, "no file name", 0);
    const std::string line = FormatLine(payload, wallMs);

    // O_NONBLOCK: opening a FIFO without a reader (or a device waiting for carrier) must
    // not stall the tick; such files are refused below anyway.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (m_links == LinkPolicy::Refuse) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(m_path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return OpenFailure(m_path, errno, m_links == LinkPolicy::Refuse);

    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int err = errno;
        ::close(fd);
        return Failure(m_path, "cannot look at it", err);
    }
    if (!S_ISREG(before.st_mode)) {
        // A FIFO would raise SIGPIPE once its reader left, a device could take the line
        // anywhere: only a plain file is a log.
        ::close(fd);
        return Failure(m_path,
                       S_ISFIFO(before.st_mode) ? "it is a FIFO, not a regular file"
                                                : "it is not a regular file",
                       0);
    }

    // A short write says nothing of its cause; writing the rest gives the real error
    // (ENOSPC on a full disk, EFBIG past the file size limit).
    std::size_t done = 0;
    int writeErr = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            writeErr = n < 0 ? errno : EIO;
            break;
        }
    }

    std::string failure;
    if (done != line.size()) {
        // Cut the partial line off again so the log never holds a torn line.
        if (done > 0) (void)::ftruncate(fd, before.st_size);
        failure = Failure(m_path, "cannot write to it", writeErr);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = Failure(m_path, "cannot finish writing it", errno);
    }
    return failure;
}

}  // namespace veltora
