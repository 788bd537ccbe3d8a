#pragma once
// What the window needs of the serial link: the source the receive tick reads, opening the
// port once with the text typed into the port box, and news of the reader going away and
// coming back. TtyLink is the program's; tests put their own link here.

#include <QObject>
#include <QString>
#include <cstdint>

#include "intake/serial_link.h"
#include "serial/baud_rate.h"

namespace veltora {

class PortLink : public QObject, public SerialLink {
    Q_OBJECT
public:
    explicit PortLink(QObject* parent = nullptr) : QObject(parent) {}

    // The port as typed (a port number or a device); used by the next PortOpen.
    virtual void SetCommPort(const QString& portText) = 0;

    // Opens the port. Returns an empty string on success. On failure returns a message the
    // user can act on (the text is neither a number nor a device, the number is out of
    // range, the device cannot be opened) and the link stays closed, so PortOpen may be
    // tried again after SetCommPort.
    virtual QString PortOpen() = 0;

    // The device being read; empty before a successful PortOpen.
    virtual QString DeviceName() const = 0;

    // The line speed the next PortOpen (and every reopen after a loss) sets, one of the
    // rates BaudConstant knows; kDefaultBaud until set. A link without a line (a test's)
    // only keeps it, for the faces to show.
    void SetBaud(std::int64_t baud) noexcept { m_baud = baud; }
    std::int64_t Baud() const noexcept { return m_baud; }

signals:
    // The open device failed (a reader pulled out). The link keeps trying to get it back;
    // until then InBufferCount is 0.
    void linkLost(const QString& device, const QString& reason);
    // The device that was lost is open and read again.
    void linkRestored(const QString& device);

private:
    std::int64_t m_baud = kDefaultBaud;
};

}  // namespace veltora
