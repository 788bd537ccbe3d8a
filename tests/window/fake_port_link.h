#pragma once
// A link for driving the window by hand: opening succeeds or fails as told, reads hand out
// what the test put in, and the reader can be pulled out and plugged in again.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "serial/port_link.h"

namespace veltora::testing {

class FakePortLink final : public PortLink {
public:
    void SetCommPort(const QString& portText) override { m_port = portText; }
    QString PortOpen() override {
        ++m_opens;
        if (!m_failure.isEmpty()) return m_failure;
        m_device = m_port;
        return {};
    }
    QString DeviceName() const override { return m_device; }
    std::int64_t InBufferCount() override { return static_cast<std::int64_t>(m_waiting.size()); }
    std::string Input() override { return std::exchange(m_waiting, {}); }

    // What the next PortOpen returns (empty: it succeeds).
    void FailOpenWith(const QString& message) { m_failure = message; }
    void Receive(std::string_view bytes) { m_waiting.append(bytes); }
    void Unplug(const QString& reason) { emit linkLost(m_device, reason); }
    void PlugIn() { emit linkRestored(m_device); }

    QString CommPort() const { return m_port; }
    int Opens() const { return m_opens; }

private:
    QString m_port;
    QString m_device;
    QString m_failure;
    std::string m_waiting;
    int m_opens = 0;
};

}  // namespace veltora::testing
