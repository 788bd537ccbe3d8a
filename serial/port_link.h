#pragma once
// What the window needs of the serial link: the source the receive tick reads, opening the
// port once with the text typed into the port box, and news of the reader going away and
// coming back. TtyLink is the program's; tests put their own link here.

#include <QObject>
#include <QString>

#include "intake/serial_link.h"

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

signals:
    // The open device failed (a reader pulled out). The link keeps trying to get it back;
    // until then InBufferCount is 0.
    void linkLost(const QString& device, const QString& reason);
    // The device that was lost is open and read again.
    void linkRestored(const QString& device);
};

}  // namespace veltora
