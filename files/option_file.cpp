/*
 * Opens first and then checks with fstat on the open descriptor, so the file that is checked is
 * the same one that is read. ReadOptionFile and CheckOptionFile both go through OpenRegular, which
 * closes the descriptor itself when it fails; when it succeeds, the caller must close it.
 */
#include "files/option_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltora {
namespace {

const char* Kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens `path` for reading without waiting; the descriptor, or -1 with `error` set.
int OpenRegular(const std::string& path, std::string& error) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is " + Kind(st.st_mode) + ", not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

OptionFile ReadOptionFile(const std::string& path, std::size_t maxBytes) {
    OptionFile file;
    const int fd = OpenRegular(path, file.error);
    if (fd < 0) return file;
    // Sized to the full limit up front and cut to the bytes really read at the end: a 12-byte file
    // with maxBytes 4096 ends as 12 bytes.
    file.text.resize(maxBytes);
    std::size_t done = 0;
    while (done < maxBytes) {
        const ssize_t n = ::read(fd, file.text.data() + done, maxBytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.error = "cannot read " + path + ": " + std::strerror(errno);
            break;
        }
        // End of file before the limit. A longer file is cut at maxBytes without an error.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A read error part way discards what was already read, so text and error are never both set.
    file.text.resize(file.error.empty() ? done : 0);
    ::close(fd);
    return file;
}

std::string CheckOptionFile(const std::string& path) {
    std::string error;
    const int fd = OpenRegular(path, error);
    if (fd >= 0) ::close(fd);
    return error;
}

}  // namespace veltora
