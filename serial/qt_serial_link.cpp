#include "serial/qt_serial_link.h"

// What a later reader must know about Qt Serial Port (6.4) here, found on pseudo-terminals
// and USB adapters:
//  - open() emits errorOccurred(NoError) while it clears the last error: not a failure.
//  - A pseudo-terminal has no modem lines. setDataTerminalReady/setRequestToSend fail with
//    UnsupportedOperationError "Inappropriate ioctl for device" (ENOTTY) and each call emits
//    errorOccurred twice (Qt reads the lines first, then sets them). Ignored here.
//  - Qt keeps the errno of the last failed system call. When the far end of a
//    pseudo-terminal goes away the read returns 0 (end of file), and Qt reports ReadError
//    with that stale text ("Inappropriate ioctl for device"). Worse, it leaves its read
//    notifier on, so the ReadError comes back on every pass of the event loop: a busy loop
//    until someone closes the port. A USB adapter that is pulled out gives EIO, which Qt
//    reports as ResourceError (and then it does switch its notifier off).
//  - close() deletes the read notifier, so closing from inside errorOccurred would delete
//    the notifier from inside its own event; the close is queued instead. Qt handles posted
//    events before it polls again, so the repeated ReadError cannot run away meanwhile.
//  - Qt takes a lock file (/var/lock/LCK..name) besides TIOCEXCL. A second open of the same
//    name, in this process or another, fails with PermissionError "Permission error while
//    locking the device"; EACCES and EBUSY are PermissionError too. The three are told
//    apart below by asking the system whether the device is readable at all.
//  - QSerialPort::close() also throws away the bytes Qt had buffered; they are kept first.

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string_view>
#include <utility>

#include "tags/number_text.h"

#include <fcntl.h>
#include <unistd.h>

namespace veltora {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{1000};

QString DeviceExample() {
    return QStringLiteral("/dev/ttyUSB0");
}

QString FirstPortHint() {
    return QStringLiteral("1 is /dev/ttyS0");
}

PortResolution Failed(QString message) { return {QString(), std::move(message)}; }

// Whether this process may read `device`, as the system decides (effective user and groups).
bool Readable(const QString& device) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(device).constData(), R_OK, AT_EACCESS) == 0;
}

QString DescribeOpenFailure(const QString& device, const QSerialPort& port) {
    const QString cannot = QStringLiteral("Cannot open %1: ").arg(device);
    switch (port.error()) {
        case QSerialPort::DeviceNotFoundError:
            return cannot + QStringLiteral(
                                "no such device. Check that the reader is plugged in and that "
                                "the port number or device name is right.");
        case QSerialPort::PermissionError:
            if (port.errorString() ==
                QSerialPort::tr("Permission error while creating lock file")) {
                return cannot + QStringLiteral(
                                    "no lock file can be made for it (/var/lock and /tmp are "
                                    "not writable).");
            }
            if (QFileInfo::exists(device) && !Readable(device)) {
                return cannot + QStringLiteral(
                                    "permission denied. Add your user to the 'dialout' group "
                                    "(sudo usermod -aG dialout $USER) and log in again.");
            }
            return cannot + QStringLiteral(
                                "it is already in use by another program. Close that program "
                                "and try again.");
        case QSerialPort::UnsupportedOperationError:
            // The name opened but is no terminal: a regular file, a directory, a pipe.
            return cannot +
                   QStringLiteral("it is not a serial device. Type a port number (%1) or the "
                                  "name of a serial device such as %2.")
                       .arg(FirstPortHint(), DeviceExample());
        case QSerialPort::ResourceError:
            return cannot + QStringLiteral(
                                "the device does not respond; there may be no serial port "
                                "behind this name (%1).")
                                .arg(port.errorString());
        default:
            if (!QFileInfo::exists(device)) {
                return cannot + QStringLiteral("no such device.");
            }
            return cannot + port.errorString() + QLatin1Char('.');
    }
}

}  // namespace

PortResolution ResolvePort(const QString& portText) {
    const QString text = portText.trimmed();
    if (text.isEmpty()) {
        return Failed(QStringLiteral("No port given. Type a port number (%1) or a device name "
                                     "such as %2.")
                          .arg(FirstPortHint(), DeviceExample()));
    }
    const QByteArray utf8 = text.toUtf8();
    const ParsedNumber number = ParseNumber(std::string_view(utf8.constData(),
                                                             static_cast<std::size_t>(utf8.size())));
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

QtSerialLink::QtSerialLink(QObject* parent) : PortLink(parent) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &QtSerialLink::TryReopen);
}

QtSerialLink::~QtSerialLink() { CloseDevice(); }

void QtSerialLink::SetRetryInterval(std::chrono::milliseconds interval) {
    m_retry.setInterval(interval);
}

QString QtSerialLink::PortOpen() {
    // A second call starts over with the port as now typed.
    m_retry.stop();
    CloseDevice();
    m_lost = false;
    m_lossQueued = false;

    const PortResolution resolved = ResolvePort(m_commPort);
    m_device = resolved.device;
    if (!resolved.error.isEmpty()) return resolved.error;
    return OpenDevice();
}

QString QtSerialLink::OpenDevice() {
    if (m_port == nullptr) {
        m_port = new QSerialPort(this);
        connect(m_port, &QSerialPort::errorOccurred, this, &QtSerialLink::OnError);
    }
    m_port->setPortName(m_device);
    m_port->setBaudRate(115200);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    m_port->setReadBufferSize(0);  // unlimited: nothing is dropped while the window is busy

    m_opening = true;
    const bool opened = m_port->open(QIODevice::ReadOnly);
    if (opened) {
        // Devices without modem lines (pseudo-terminals) refuse these; that is no failure.
        m_port->setDataTerminalReady(true);
        m_port->setRequestToSend(false);
        m_port->clearError();
    }
    m_opening = false;
    return opened ? QString() : DescribeOpenFailure(m_device, *m_port);
}

void QtSerialLink::CloseDevice() {
    if (m_port != nullptr && m_port->isOpen()) {
        m_kept += m_port->readAll().toStdString();
        m_port->close();
    }
}

bool QtSerialLink::IsOpen() const {
    return m_port != nullptr && m_port->isOpen() && !m_lost && !m_lossQueued;
}

std::int64_t QtSerialLink::InBufferCount() {
    std::int64_t count = static_cast<std::int64_t>(m_kept.size());
    if (m_port != nullptr && m_port->isOpen()) count += m_port->bytesAvailable();
    return count;
}

std::string QtSerialLink::Input() {
    std::string bytes = std::exchange(m_kept, {});
    if (m_port != nullptr && m_port->isOpen()) {
        const QByteArray read = m_port->readAll();
        bytes.append(read.constData(), static_cast<std::size_t>(read.size()));
    }
    return bytes;
}

void QtSerialLink::OnError(QSerialPort::SerialPortError error) {
    if (m_opening || m_lossQueued || m_lost || m_port == nullptr || !m_port->isOpen()) return;
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError) return;
    // ReadError's text is a stale errno (see the top of this file); only ResourceError's
    // says something true.
    m_lossReason = error == QSerialPort::ResourceError
                       ? QStringLiteral("the device was disconnected (%1)")
                             .arg(m_port->errorString())
                       : QStringLiteral("the device was disconnected (it hung up)");
    m_lossQueued = true;
    QMetaObject::invokeMethod(this, &QtSerialLink::HandleLoss, Qt::QueuedConnection);
}

void QtSerialLink::HandleLoss() {
    if (!m_lossQueued) return;  // PortOpen started over meanwhile
    m_lossQueued = false;
    m_lost = true;
    CloseDevice();
    m_retry.start();
    emit linkLost(m_device, m_lossReason);
}

void QtSerialLink::TryReopen() {
    if (!m_lost) return;
    if (!OpenDevice().isEmpty()) {
        m_retry.start();
        return;
    }
    m_lost = false;
    emit linkRestored(m_device);
}

}  // namespace veltora
