#pragma once
// The serial link on Qt Serial Port: the reader's bytes for the receive tick.

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <string>

#include "serial/port_link.h"

namespace veltora {

// How the text typed as the port maps to a device: a whole number N (a 16-bit port number;
// /dev/ttyS<N-1>) or a device name or path taken as it is.
struct PortResolution {
    QString device;  // the device to open; empty on error
    QString error;   // a message the user can act on; empty on success
};
PortResolution ResolvePort(const QString& portText);

// Opened once with 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR
// raised, RTS not raised, read only, and an unlimited read buffer. Bytes are buffered by
// Qt as they arrive; the receive tick takes them with InBufferCount and Input.
//
// When the device fails (a reader pulled out), the link closes it, emits linkLost once,
// and tries to open the same device again once a second until it returns (linkRestored).
class QtSerialLink final : public PortLink {
    Q_OBJECT
public:
    explicit QtSerialLink(QObject* parent = nullptr);
    ~QtSerialLink() override;

    // The port as typed; used by the next PortOpen. "1" until set.
    void SetCommPort(const QString& portText) override { m_commPort = portText; }
    QString CommPort() const { return m_commPort; }

    // Opens the port. Returns an empty string on success; otherwise a message naming the
    // device and what went wrong (no such device, permission denied, in use, number out of
    // range, not a number and not a device), and the link stays closed.
    QString PortOpen() override;

    bool IsOpen() const;
    QString DeviceName() const override { return m_device; }

    // While the device is gone these only hand over what had arrived before the loss.
    std::int64_t InBufferCount() override;
    std::string Input() override;

    // How long to wait between attempts to open a lost device again; 1 s unless set.
    // Tests shorten it.
    void SetRetryInterval(std::chrono::milliseconds interval);

private:
    // Opens m_device with the fixed settings. Empty on success, else the user's message.
    QString OpenDevice();
    void OnError(QSerialPort::SerialPortError error);
    void HandleLoss();
    void TryReopen();
    void CloseDevice();

    QString m_commPort = QStringLiteral("1");
    QString m_device;
    QSerialPort* m_port = nullptr;  // child of this link
    QTimer m_retry;
    std::string m_kept;         // bytes read from a lost device, not yet taken by Input
    bool m_opening = false;     // errors Qt reports while we open or set lines are not losses
    bool m_lossQueued = false;  // the first read error was seen; HandleLoss is on its way
    bool m_lost = false;        // closed after a loss, retrying
    QString m_lossReason;
};

}  // namespace veltora
