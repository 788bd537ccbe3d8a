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

    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failure(m_path, "cannot open it", errno);
    struct stat before{};
    const bool sized = ::fstat(fd, &before) == 0;

    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    const int writeErr = errno;

    std::string failure;
    if (written < 0) {
        failure = Failure(m_path, "cannot write to it", writeErr);
    } else if (static_cast<std::size_t>(written) != line.size()) {
        // Cut the partial line off again so the log never holds a torn line.
        if (sized) (void)::ftruncate(fd, before.st_size);
        failure = Failure(m_path, "the disk is full or the file is too large",
                          writeErr != 0 ? writeErr : ENOSPC);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = Failure(m_path, "cannot finish writing it", errno);
    }
    return failure;
}

}  // namespace veltora
