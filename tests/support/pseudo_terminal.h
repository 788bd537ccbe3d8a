#pragma once
// A pseudo-terminal standing in for the reader, and a symbolic link standing in for the
// name the system gives a plugged-in adapter (/dev/serial/by-id/...).

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltora::testing {

class Pty {
public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { Close(); }

    // False when no pseudo-terminal could be had.
    bool Open() {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return false;
        m_name = QString::fromLocal8Bit(name);
        termios tio{};
        if (::tcgetattr(m_slave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_slave, TCSANOW, &tio);
        }
        return true;
    }

    // The reader pulled out: both ends go, as when the adapter disappears.
    void Close() {
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
        m_master = m_slave = -1;
    }

    // Writes all of `bytes` on the reader's side; false on failure.
    bool Write(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    const QString& Name() const { return m_name; }
    int Slave() const { return m_slave; }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_name;
};

// Points `link` at `target` in one step, as udev replaces a by-id link. False on failure.
inline bool PointLink(const QString& link, const QString& target) {
    const QByteArray temp = QFile::encodeName(link + QStringLiteral(".new"));
    ::unlink(temp.constData());
    return ::symlink(QFile::encodeName(target).constData(), temp.constData()) == 0 &&
           ::rename(temp.constData(), QFile::encodeName(link).constData()) == 0;
}

inline std::int64_t ProcessCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Open file descriptors of this process; -1 when /proc cannot tell.
inline int OpenDescriptors() {
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists()) return -1;
    return static_cast<int>(
        fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

}  // namespace veltora::testing
