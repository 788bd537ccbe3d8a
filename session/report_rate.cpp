#include "session/report_rate.h"

namespace veltora {

void ReportRate::Sample(std::int64_t monotonicMs, double packets) {
    if (!m_samples.empty() && m_samples.back().first >= monotonicMs) {
        m_samples.back().second = packets;
        return;
    }
    m_samples.emplace_back(monotonicMs, packets);
    // Keep the newest sample that is at least kSpanMs old as the base, nothing older.
    while (m_samples.size() > 2 && m_samples[1].first <= monotonicMs - kSpanMs) {
        m_samples.pop_front();
    }
}

std::optional<double> ReportRate::PerSecond() const {
    if (m_samples.size() < 2) return std::nullopt;
    const auto& [t0, p0] = m_samples.front();
    const auto& [t1, p1] = m_samples.back();
    if (t1 <= t0) return std::nullopt;
    return (p1 - p0) * 1000.0 / static_cast<double>(t1 - t0);
}

}  // namespace veltora
