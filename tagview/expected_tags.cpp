/*
 * Splits the named tags into two lists in one pass, by whether the history has an entry for them,
 * then orders each list by its own key and joins them, missing ones first. A tag heard within the
 * missing time lands in neither list.
 */
#include "tagview/expected_tags.h"

#include <algorithm>

namespace veltora {

std::vector<ExpectedTag> FindExpected(
    const std::vector<std::int64_t>& named, const TagHistory& history, const ClockReading& now,
    std::int64_t missingAfterMs,
    const std::unordered_map<std::int64_t, std::int64_t>& heardBefore) {
    std::vector<ExpectedTag> missing;
    std::vector<ExpectedTag> notHeard;
    for (const std::int64_t tag : named) {
        if (const std::optional<std::size_t> index = history.IndexOf(tag)) {
            const TagStats stats = history.Stats(*index);
            // On the monotonic clock, as the visits count the missing time.
            if (now.monotonicMs - stats.lastMonoMs > missingAfterMs) {
                missing.push_back({tag, ExpectedTag::State::Missing, stats.lastWallMs});
            }
            continue;
        }
        ExpectedTag expected{tag, ExpectedTag::State::NotHeard, std::nullopt};
        if (const auto it = heardBefore.find(tag); it != heardBefore.end()) {
            expected.lastHeardMs = it->second;
        }
        notHeard.push_back(expected);
    }
    // The comparison reads `*a.lastHeardMs` unchecked because each entry of this list was pushed
    // with a time. Tags with equal times keep their order in `named`.
    std::stable_sort(
        missing.begin(), missing.end(),
        [](const ExpectedTag& a, const ExpectedTag& b) { return *a.lastHeardMs < *b.lastHeardMs; });
    std::sort(notHeard.begin(), notHeard.end(),
              [](const ExpectedTag& a, const ExpectedTag& b) { return a.tag < b.tag; });
    missing.insert(missing.end(), notHeard.begin(), notHeard.end());
    return missing;
}

}  // namespace veltora
