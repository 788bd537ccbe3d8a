#pragma once
// The window's link on the Qt Serial Port link.

#include "port_link.h"
#include "qt_serial_link.h"

namespace veltora {

// Passes every call to a QtSerialLink (see there for the port settings and how a port text
// maps to a device) and forwards its linkLost and linkRestored. Destroying it closes the
// port.
class QtPortLink final : public PortLink {
    Q_OBJECT
public:
    explicit QtPortLink(QObject* parent = nullptr);

    void SetCommPort(const QString& portText) override { m_link.SetCommPort(portText); }
    QString PortOpen() override { return m_link.PortOpen(); }
    QString DeviceName() const override { return m_link.DeviceName(); }
    std::int64_t InBufferCount() override { return m_link.InBufferCount(); }
    std::string Input() override { return m_link.Input(); }

private:
    QtSerialLink m_link;
};

}  // namespace veltora
