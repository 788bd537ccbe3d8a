#pragma once
// Seams for driving the core by hand: a link that hands out prepared reads, and a clock
// that moves only when told.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "clock.h"
#include "serial_link.h"

namespace veltora::testing {

class FakeClock final : public Clock {
public:
    ClockReading Now() override { return {m_ms, kWallStartMs + m_ms}; }
    void Advance(std::int64_t ms) { m_ms += ms; }
    void Set(std::int64_t ms) { m_ms = ms; }
    // 2026-01-01 12:00:00 UTC: far from any midnight in every time zone that matters here.
    static constexpr std::int64_t kWallStartMs = 1767268800000;

private:
    std::int64_t m_ms = 0;
};

// Every Input hands over all bytes waiting, like the serial link does.
class FakeLink final : public SerialLink {
public:
    std::int64_t InBufferCount() override { return static_cast<std::int64_t>(m_waiting.size()); }
    std::string Input() override {
        ++m_reads;
        return std::exchange(m_waiting, {});
    }
    void Receive(std::string_view bytes) { m_waiting.append(bytes); }
    int Reads() const { return m_reads; }

private:
    std::string m_waiting;
    int m_reads = 0;
};

}  // namespace veltora::testing
