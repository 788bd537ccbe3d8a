#include "serial/tty_link.h"

// The link opens and reads the device itself: a read notifier on the event loop woke the
// window's event loop for every few bytes (about 455 times a second at the full line,
// nearly half of the window's CPU time). What a later reader must know, found on pseudo-terminals
// and USB adapters:
//  - The reading thread wakes once per arrival and never on an idle line: it sleeps in
//    poll() on the device and an eventfd that stopping writes, then reads all there is.
//  - When the far end of a pseudo-terminal goes away the read gives EIO (or 0 once the
//    terminal is hung up); a USB adapter that is pulled out gives EIO. The hang-up throws
//    away what the kernel still held, which is why a thread reads at once (PortReader).
//  - A pseudo-terminal has no modem lines: TIOCMBIS/TIOCMBIC fail with ENOTTY. Ignored.
//  - TIOCEXCL does not bind root, and a second name for the device (a by-id link) is
//    another path; so besides TIOCEXCL a lock file named after the device's real path
//    tells a second monitor, in this process or another, that the device is in use.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "serial/baud_rate.h"
#include "serial/port_lock.h"
#include "tags/number_text.h"

namespace veltora {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{1000};

QString DeviceExample() {
    return QStringLiteral("/dev/ttyUSB0");
}

QString FirstPortHint() {
    return QStringLiteral("1 is /dev/ttyS0");
}

PortResolution Failed(QString message) {
    return {QString(), std::move(message)};
}

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether this process may read `device`, as the system decides (effective user and groups).
bool Readable(const QString& device) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(device).constData(), R_OK, AT_EACCESS) == 0;
}

QString Cannot(const QString& device) {
    return QStringLiteral("Cannot open %1: ").arg(device);
}

QString InUse(const QString& device) {
    return Cannot(device) + QStringLiteral(
                                "it is already in use by another program. Close that program "
                                "and try again.");
}

QString InUseBy(const QString& device, pid_t owner, const std::string& name) {
    const QString who = name.empty() ? QStringLiteral("process %1").arg(owner)
                                     : QStringLiteral("process %1 (%2)")
                                           .arg(owner)
                                           .arg(QString::fromLocal8Bit(name.c_str()));
    return Cannot(device) +
           QStringLiteral("it is in use by %1. Close that program and try again.").arg(who);
}

QString NotSerial(const QString& device) {
    // The name opened but is no terminal: a regular file, a directory, a pipe.
    return Cannot(device) +
           QStringLiteral(
               "it is not a serial device. Type a port number (%1) or the name of a "
               "serial device such as %2.")
               .arg(FirstPortHint(), DeviceExample());
}

QString NotResponding(const QString& device, int error) {
    return Cannot(device) + QStringLiteral(
                                "the device does not respond; there may be no serial port "
                                "behind this name (%1).")
                                .arg(ErrnoText(error));
}

QString OpenFailure(const QString& device, int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
            return Cannot(device) + QStringLiteral(
                                        "no such device. Check that the reader is plugged in "
                                        "and that the port number or device name is right.");
        case EACCES:
        case EPERM:
            if (!Readable(device)) {
                return Cannot(device) + QStringLiteral(
                                            "permission denied. Add your user to the 'dialout' "
                                            "group (sudo usermod -aG dialout $USER) and log in "
                                            "again.");
            }
            return InUse(device);
        case EBUSY:
            return InUse(device);
        case EIO:
        case ENXIO:
            return NotResponding(device, error);
        default:
            return Cannot(device) + ErrnoText(error) + QLatin1Char('.');
    }
}

// `baud` 8N1, no flow control of either kind, raw bytes. Returns 0 or the errno (EINVAL for
// a rate without a constant, which the command line never lets through).
int ApplyLineSettings(int fd, std::int64_t baud, const PortSetup& setup) {
    const std::optional<unsigned> speed = BaudConstant(baud);
    if (!speed) return EINVAL;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return errno;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read of nothing is then the end of file of a hung-up terminal (see PortReader).
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return errno;
    return setup.setAttributes(fd, tio);
}

}  // namespace

QString LockPath(const QString& device) {
    QString real = QFileInfo(device).canonicalFilePath();
    if (real.isEmpty()) real = QFileInfo(device).absoluteFilePath();
    if (real.startsWith(QLatin1String("/dev/"))) real.remove(0, 5);
    while (real.startsWith(QLatin1Char('/'))) real.remove(0, 1);
    real.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : {"/var/lock", "/run/lock", "/tmp"}) {
        if (::access(dir, W_OK | X_OK) == 0) {
            return QString::fromLatin1(dir) + QStringLiteral("/LCK..") + real;
        }
    }
    return QString();
}

int PortSetup::SetAttributes(int fd, const termios& settings) {
    return ::tcsetattr(fd, TCSANOW, &settings) == 0 ? 0 : errno;
}

int PortSetup::SetModemLine(int fd, int line, bool raised) {
    return ::ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &line) == 0 ? 0 : errno;
}

PortResolution ResolvePort(const QString& portText) {
    const QString text = portText.trimmed();
    if (text.isEmpty()) {
        return Failed(QStringLiteral("No port given. Type a port number (%1) or a device name "
                                     "such as %2.")
                          .arg(FirstPortHint(), DeviceExample()));
    }
    const QByteArray utf8 = text.toUtf8();
    const ParsedNumber number =
        ParseNumber(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (number.status == NumberStatus::NotNumeric) {
        // Any other text names the device; opening it is the test.
        if (!text.startsWith(QLatin1Char('/')) && !text.startsWith(QLatin1String("./")) &&
            !text.startsWith(QLatin1String("../"))) {
            return {QStringLiteral("/dev/") + text, QString()};
        }
        return {text, QString()};
    }
    // Rounded halves to even, like every other number in the monitor.
    const std::optional<std::int64_t> port = RoundToRange(number, -32768, 32767);
    if (!port) {
        return Failed(QStringLiteral("Port number %1 is out of range: port numbers go from 1 "
                                     "to 32767. Type a number in that range or a device name "
                                     "such as %2.")
                          .arg(text, DeviceExample()));
    }
    if (*port < 1) {
        return Failed(QStringLiteral("There is no port %1: port numbers start at 1 (%2). Type "
                                     "a port number or a device name such as %3.")
                          .arg(QString::number(*port), FirstPortHint(), DeviceExample()));
    }
    return {QStringLiteral("/dev/ttyS%1").arg(*port - 1), QString()};
}

TtyLink::TtyLink(QObject* parent) : PortLink(parent) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &TtyLink::TryReopen);
}

TtyLink::~TtyLink() {
    CloseDevice();
}

void TtyLink::SetRetryInterval(std::chrono::milliseconds interval) {
    m_retry.setInterval(interval);
}

QString TtyLink::PortOpen() {
    // A second call starts over with the port as now typed.
    m_retry.stop();
    CloseDevice();
    m_lost = false;

    // The device is named only once it is open: a failed open leaves none.
    m_device.clear();
    const PortResolution resolved = ResolvePort(m_commPort);
    if (!resolved.error.isEmpty()) return resolved.error;
    const QString failure = OpenDevice(resolved.device);
    if (failure.isEmpty()) m_device = resolved.device;
    return failure;
}

QString TtyLink::OpenDevice(const QString& device) {
    const QString lockPath = LockPath(device);
    if (lockPath.isEmpty()) {
        return Cannot(device) + QStringLiteral(
                                    "no lock file can be made for it (/var/lock, /run/lock "
                                    "and /tmp are not writable).");
    }
    PortLock::Result lock = PortLock::Take(QFile::encodeName(lockPath).toStdString(), ::getpid());
    if (lock.outcome == PortLock::Outcome::InUse)
        return InUseBy(device, lock.owner, lock.ownerName);
    if (lock.outcome == PortLock::Outcome::Failed) {
        return Cannot(device) + QStringLiteral("no lock file can be made for it (%1: %2).")
                                    .arg(lockPath, ErrnoText(lock.error));
    }

    const QByteArray path = QFile::encodeName(device);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return OpenFailure(device, errno);
    bool exclusive = false;
    std::optional<termios> found;
    const auto fail = [&](QString message) {
        if (found) (void)::tcsetattr(fd, TCSANOW, &*found);
        if (exclusive) (void)::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return message;
    };
    if (::isatty(fd) == 0) return fail(NotSerial(device));
    // Another process's descriptor: a program that takes no lock file, or one under
    // another name for the device.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? InUse(device) : NotResponding(device, errno));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(NotResponding(device, errno));
    exclusive = true;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return fail(NotResponding(device, errno));
    found = settings;
    if (const int error = ApplyLineSettings(fd, Baud(), m_setup); error != 0) {
        return fail(NotResponding(device, error));
    }
    // Devices without modem lines (pseudo-terminals) refuse these; that is no failure.
    (void)m_setup.setModemLine(fd, TIOCM_DTR, true);
    (void)m_setup.setModemLine(fd, TIOCM_RTS, false);

    const int generation = ++m_generation;
    try {
        m_reader = std::make_unique<PortReader>(
            fd, m_readLimit, [this, generation](int error) { OnReaderEnded(generation, error); });
    } catch (const std::system_error& e) {
        return fail(Cannot(device) + QString::fromLocal8Bit(e.what()) + QLatin1Char('.'));
    }
    m_fd = fd;
    m_found = std::make_unique<termios>(settings);
    m_lock = std::make_unique<PortLock>(std::move(lock.lock));
    return QString();
}

void TtyLink::CloseDevice() {
    if (m_reader) {
        m_reader->Stop();
        m_kept += m_reader->Take();
        m_reader.reset();
    }
    if (m_fd >= 0) {
        // As found: the next program (or user) may open it, with the settings it had.
        if (m_found) (void)::tcsetattr(m_fd, TCSANOW, m_found.get());
        (void)::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);  // and the flock with it
        m_fd = -1;
    }
    m_found.reset();
    m_lock.reset();  // removes the lock file
}

bool TtyLink::IsOpen() const {
    return m_reader != nullptr && !m_reader->Ended() && !m_lost;
}

std::int64_t TtyLink::InBufferCount() {
    std::size_t count = m_kept.size();
    if (m_reader) count += m_reader->Count();
    return static_cast<std::int64_t>(count);
}

std::string TtyLink::Input() {
    if (!m_reader) return std::exchange(m_kept, {});
    if (m_kept.empty()) return m_reader->Take();
    std::string bytes = std::exchange(m_kept, {});
    bytes += m_reader->Take();
    return bytes;
}

void TtyLink::OnReaderEnded(int generation, int error) {
    // On the reading thread: only queue the work for the link's own thread.
    QMetaObject::invokeMethod(
        this, [this, generation, error] { HandleLoss(generation, error); }, Qt::QueuedConnection);
}

void TtyLink::HandleLoss(int generation, int error) {
    if (generation != m_generation || m_lost) return;  // PortOpen started over meanwhile
    m_lost = true;
    m_lossReason = error == 0
                       ? QStringLiteral("the device was disconnected (it hung up)")
                       : QStringLiteral("the device was disconnected (%1)").arg(ErrnoText(error));
    CloseDevice();
    m_retry.start();
    emit linkLost(m_device, m_lossReason);
}

void TtyLink::TryReopen() {
    if (!m_lost) return;
    if (!OpenDevice(m_device).isEmpty()) {
        m_retry.start();
        return;
    }
    m_lost = false;
    emit linkRestored(m_device);
}

}  // namespace veltora
