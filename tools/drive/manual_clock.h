#pragma once
// A clock that moves only when told: for tests, the replay driver and the fuzzer.

#include <cstdint>

#include "intake/clock.h"

namespace veltora {

class ManualClock : public Clock {
public:
    // Both readings start together: the monotonic one at 0, the wall one at `wallStartMs`
    // (milliseconds since 1970-01-01 00:00:00 UTC).
    explicit ManualClock(std::int64_t wallStartMs = 0) : m_wallStartMs(wallStartMs) {}

    ClockReading Now() override { return {m_ms, m_wallStartMs + m_ms}; }
    // `ms` is not negative, and all the moves together stay far below the ends of the
    // count: a scenario's waits reach a year at most (capture/scenario_reader.h).
    void Advance(std::int64_t ms) { m_ms += ms; }
    void Set(std::int64_t ms) { m_ms = ms; }
    std::int64_t Elapsed() const { return m_ms; }

private:
    std::int64_t m_wallStartMs;
    std::int64_t m_ms = 0;
};

}  // namespace veltora
