#pragma once
// The tags the monitor expects (the named ones) that are not here: never heard since Open,
// or missing (not heard for the missing time, as the visits count it). The tag view lists
// them above its table, with when each was last heard: in this run from the view's own
// history, before it from the history file.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "intake/clock.h"
#include "session/tag_history.h"

namespace veltora {

struct ExpectedTag {
    enum class State {
        Missing,   // heard in this run, but not for the missing time
        NotHeard,  // not heard since Open
    };
    std::int64_t tag = 0;
    State state = State::NotHeard;
    // When it was last heard (wall ms), if ever: in this run for a missing tag, from the
    // history file for one not heard since Open.
    std::optional<std::int64_t> lastHeardMs;
    bool operator==(const ExpectedTag&) const = default;
};

// The named tags of `named` that are missing or not heard since Open at `now`: missing
// ones first (the longest gone first), then those not heard (by tag). `heardBefore` holds
// the history file's last report of a tag (wall ms), for tags heard before this run.
std::vector<ExpectedTag> FindExpected(
    const std::vector<std::int64_t>& named, const TagHistory& history, const ClockReading& now,
    std::int64_t missingAfterMs, const std::unordered_map<std::int64_t, std::int64_t>& heardBefore);

}  // namespace veltora
