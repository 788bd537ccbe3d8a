#pragma once
// The one link the tests drive by hand: opening succeeds or fails as told, the bytes the
// test puts in wait in the byte-queue link of tools/drive until the next read, and the
// reader can be pulled out and plugged in again. It keeps PortLink's promise that no
// device is named before an open succeeds.

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/port_link.h"
#include "tools/drive/byte_queue_link.h"

namespace veltora::testing {

class FakePortLink final : public PortLink {
public:
    void SetCommPort(const QString& portText) override { m_port = portText; }
    QString PortOpen() override {
        ++m_opens;
        m_device.clear();
        if (!m_failure.isEmpty()) return m_failure;
        m_device = m_port;
        return {};
    }
    QString DeviceName() const override { return m_device; }
    std::int64_t InBufferCount() override { return m_bytes.InBufferCount(); }
    std::string Input() override { return m_bytes.Input(); }

    // What the next PortOpen returns (empty: it succeeds).
    void FailOpenWith(const QString& message) { m_failure = message; }
    void Receive(std::string_view bytes) { m_bytes.Receive(bytes); }
    void Unplug(const QString& reason) { emit linkLost(m_device, reason); }
    void PlugIn() { emit linkRestored(m_device); }

    QString CommPort() const { return m_port; }
    int Opens() const { return m_opens; }

private:
    QString m_port;
    QString m_device;
    QString m_failure;
    ByteQueueLink m_bytes;
    int m_opens = 0;
};

}  // namespace veltora::testing
