#pragma once
// Seams for driving the core by hand: the shared link and clock, under the names the tests
// use.

#include <cstdint>

#include "tools/drive/byte_queue_link.h"
#include "tools/drive/manual_clock.h"

namespace veltora::testing {

// 2026-01-01 12:00:00 UTC: far from any midnight in every time zone that matters here.
inline constexpr std::int64_t kWallStartMs = 1767268800000;

class FakeClock final : public ManualClock {
public:
    FakeClock() : ManualClock(kWallStartMs) {}
    static constexpr std::int64_t kWallStartMs = testing::kWallStartMs;
};

using FakeLink = ByteQueueLink;

}  // namespace veltora::testing
