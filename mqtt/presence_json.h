#pragma once
// A presence event as the monitor tells it: the JSON of <prefix>/event and the headless
// face's --events line. Plain C++.

#include <cstdint>
#include <optional>
#include <string>

#include "visits/visit_tracker.h"

namespace veltora {

// What an event is told with beyond the visit: the reader's name, the tag's name (none
// for a tag without one) and the strength figure the tag table keeps at that moment (none
// when the tag has no row).
struct PresenceContext {
    std::string reader;
    std::optional<std::string> name;
    std::optional<std::int32_t> strength;
};

// "arrived", "departed" or "missing".
const char* PresenceWord(PresenceKind kind) noexcept;

// {"v":1,"event":"arrived","tag":12,"name":"...","reader":"...","time":"...","strength":3};
// a departure adds "arrived" (its visit's arrival) and "reports". Times as IsoLocalTime
// with milliseconds.
std::string PresenceJson(const PresenceEvent& event, const PresenceContext& context);

// "TIME departed tag 12 (NAME) strength 3 arrived TIME reports 5": one line, without its
// LF; times as IsoLocalTime without milliseconds.
std::string PresenceLine(const PresenceEvent& event, const PresenceContext& context);

}  // namespace veltora
