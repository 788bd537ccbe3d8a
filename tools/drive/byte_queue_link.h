#pragma once
// A link whose bytes are put in by hand: for tests, the replay driver and the fuzzer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "intake/serial_link.h"

namespace veltora {

// Bytes wait here until the next Input, which hands over all of them, as the serial link
// does.
class ByteQueueLink final : public SerialLink {
public:
    std::int64_t InBufferCount() override { return static_cast<std::int64_t>(m_waiting.size()); }
    std::string Input() override {
        ++m_reads;
        return std::exchange(m_waiting, {});
    }
    void Receive(std::string_view bytes) { m_waiting.append(bytes); }
    // The bytes waiting, left in place.
    const std::string& Peek() const { return m_waiting; }
    // How often Input was called.
    int Reads() const { return m_reads; }

private:
    std::string m_waiting;
    int m_reads = 0;
};

}  // namespace veltora
