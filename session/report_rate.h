#pragma once
// Reports per second over the last few seconds, from the packet count at each tick.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace veltora {

class ReportRate {
public:
    static constexpr std::int64_t kSpanMs = 5000;

    // The count of accepted reports `packets` at monotonic time `monotonicMs`. Samples must
    // come in time order; one at the same time as the last replaces it, so a clock that
    // stands still cannot grow the history.
    void Sample(std::int64_t monotonicMs, double packets);

    // The reports per second between the newest sample and the newest one at least kSpanMs
    // older (the oldest sample while there is none that old); nullopt until two samples lie
    // apart in time.
    std::optional<double> PerSecond() const;

    // Forgets every sample (a new run).
    void Clear() { m_samples.clear(); }

private:
    // Oldest first; at most one sample older than kSpanMs before the newest.
    std::deque<std::pair<std::int64_t, double>> m_samples;
};

}  // namespace veltora
