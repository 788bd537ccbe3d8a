#pragma once
// The one source of "now". Tests and the replay driver inject their own.

#include <cstdint>

namespace veltora {

struct ClockReading {
    // Milliseconds on a clock that never jumps (not moved by setting the system clock or by
    // daylight saving). Used for when a tag was last heard and for ageing.
    std::int64_t monotonicMs = 0;
    // Milliseconds since 1970-01-01 00:00:00 UTC. Used for the log lines only.
    std::int64_t wallMs = 0;
};

// A monotonic reading held to the second: the whole seconds, rounded down.
constexpr std::int64_t HeldToSecond(std::int64_t monotonicMs) noexcept {
    return monotonicMs >= 0 ? monotonicMs / 1000 : -((-monotonicMs + 999) / 1000);
}

class Clock {
public:
    virtual ~Clock() = default;
    // Both readings are taken together: one reading of the clock.
    virtual ClockReading Now() = 0;
};

// std::chrono::steady_clock and std::chrono::system_clock.
class SystemClock final : public Clock {
public:
    ClockReading Now() override;
};

}  // namespace veltora
