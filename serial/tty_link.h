#pragma once
// The tty link: the reader's serial device (a USB adapter, a serial port, a
// pseudo-terminal), opened and read with the system's own calls, and its bytes kept for
// the receive tick.

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serial/port_link.h"
#include "serial/port_reader.h"

struct termios;

namespace veltora {

class PortLock;

// How the text typed as the port maps to a device: a whole number N (a 16-bit port number;
// /dev/ttyS<N-1>) or a device name or path taken as it is.
struct PortResolution {
    QString device;  // the device to open; empty on error
    QString error;   // a message the user can act on; empty on success
};
PortResolution ResolvePort(const QString& portText);

// The lock file for `device`: named after the path it resolves to, as LCK..ttyUSB0 for
// /dev/ttyUSB0 (LCK..pts_3 for /dev/pts/3), in the first of /var/lock, /run/lock and /tmp
// this process may write to. Empty when there is none.
QString LockPath(const QString& device);

// How the link applies its set-up to an open device `fd`; each returns 0 or the errno.
// The defaults call the system. Tests put recorders here that pass the calls on, to see
// what a pseudo-terminal cannot show: it has no modem lines, and its driver forces 8 data
// bits without parity whatever it is told.
struct PortSetup {
    // The line settings (speed, framing, flow control, raw mode): tcsetattr(TCSANOW).
    std::function<int(int fd, const ::termios& settings)> setAttributes = SetAttributes;
    // Raises (`raised`) or lowers one modem line (TIOCM_DTR, TIOCM_RTS): TIOCMBIS /
    // TIOCMBIC. A device without modem lines gives ENOTTY, which the link ignores.
    std::function<int(int fd, int line, bool raised)> setModemLine = SetModemLine;

    static int SetAttributes(int fd, const ::termios& settings);
    static int SetModemLine(int fd, int line, bool raised);
};

// Opened once at Baud() (115200 unless set), 8 data bits, no parity, 1 stop bit, no flow control,
// DTR raised, RTS not raised, read only, and exclusive (a lock file beside TIOCEXCL, so a second
// monitor on the same device is told it is in use). A thread of the link reads the bytes as they
// arrive (PortReader) into a buffer of at most ReadLimit bytes; the receive tick takes them with
// InBufferCount and Input. While the buffer is full the device is not read, so a device faster than
// the tick is held back instead of filling memory.
//
// When the device fails (a reader pulled out), the link keeps what was read before, closes
// it, emits linkLost once, and tries to open the same device again once a second until it
// returns (linkRestored).
class TtyLink final : public PortLink {
    Q_OBJECT
public:
    explicit TtyLink(QObject* parent = nullptr);
    ~TtyLink() override;

    // The port as typed; used by the next PortOpen. "1" until set.
    void SetCommPort(const QString& portText) override { m_commPort = portText; }
    QString CommPort() const { return m_commPort; }

    // Opens the port. Returns an empty string on success; otherwise a message naming the
    // device and what went wrong (no such device, permission denied, in use, number out of
    // range, not a number and not a device), and the link stays closed.
    QString PortOpen() override;

    bool IsOpen() const;
    // The device opened; empty before a PortOpen succeeds and after one fails.
    QString DeviceName() const override { return m_device; }

    // While the device is gone these only hand over what had arrived before the loss.
    std::int64_t InBufferCount() override;
    std::string Input() override;

    // How long to wait between attempts to open a lost device again; 1 s unless set.
    // Tests shorten it.
    void SetRetryInterval(std::chrono::milliseconds interval);

    // How many read bytes may wait for the tick before the link stops reading; 1 MiB
    // unless set. Takes effect at the next open.
    static constexpr std::size_t kReadLimit = 1024 * 1024;
    void SetReadLimit(std::size_t bytes) { m_readLimit = bytes; }

    // How the set-up is applied at each open; the system's calls unless set.
    void SetPortSetup(PortSetup setup) { m_setup = std::move(setup); }

private:
    // Opens `device` with the fixed settings. Empty on success, else the user's message.
    QString OpenDevice(const QString& device);
    // Called on the reading thread when the device of open number `generation` ended
    // (`error` is the errno, 0 for end of file); queues HandleLoss.
    void OnReaderEnded(int generation, int error);
    void HandleLoss(int generation, int error);
    void TryReopen();
    void CloseDevice();

    QString m_commPort = QStringLiteral("1");
    QString m_device;
    int m_fd = -1;
    std::unique_ptr<PortLock> m_lock;
    std::unique_ptr<::termios> m_found;    // the settings found at open, put back at close
    std::unique_ptr<PortReader> m_reader;  // while m_fd is open
    std::size_t m_readLimit = kReadLimit;
    PortSetup m_setup;
    QTimer m_retry;
    std::string m_kept;    // bytes read from a lost device, not yet taken by Input
    int m_generation = 0;  // counts opens, so a late loss of an earlier one is ignored
    bool m_lost = false;   // closed after a loss, retrying
    QString m_lossReason;
};

}  // namespace veltora
