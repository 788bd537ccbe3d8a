#pragma once
// What a site face reads from the monitors' topics, parsed from their JSON. Plain C++. A
// payload that cannot be used is refused with the kind of fault, which the site counts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltora {

enum class BadInput {
    NotJson,         // not a JSON text
    UnknownVersion,  // a "v" this site does not know (heard must say 1)
    Malformed,       // JSON, but not the shape of the topic's payload
    TooBig,          // over kMaxPayloadBytes
    TooManyTags,     // a heard over kMaxHeardTags tags
    SiteFull,        // more readers or tags than the site keeps
};
inline constexpr int kBadInputKinds = 6;
// "not JSON", "unknown version", ...: how the site says it once.
const char* BadInputText(BadInput kind);

inline constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;
// A reader hears a few hundred tags at most in a second; past this it is noise or an attack.
inline constexpr std::size_t kMaxHeardTags = 4096;

struct SiteHeardTag {
    std::int64_t tag = 0;
    std::int64_t reports = 0;  // at least 1
    std::int32_t strength = 0;
};

struct HeardPayload {
    std::string reader;  // may be empty
    std::vector<SiteHeardTag> tags;
};

struct StatusPayload {
    std::int64_t errors = 0;
    bool reading = false;
    std::string host;
    std::string device;
};

// The monitor's topics a site listens to.
enum class SiteTopic { Heard, Tags, Status, State, Event };

// `topic` split into the monitor's prefix and the topic's kind, when it is one of a
// monitor's topics below `siteTopic` (which the prefix then begins with).
struct TopicParts {
    std::string reader;  // the monitor's topic prefix: the reader's key
    SiteTopic kind = SiteTopic::Heard;
};
std::optional<TopicParts> SplitTopic(std::string_view topic, std::string_view siteTopic);

// Each returns the payload or why it is refused. Tags with a report count below 1 are
// refused as Malformed; a tag listed twice counts its reports together.
std::variant<HeardPayload, BadInput> ParseHeard(std::string_view payload);
std::variant<StatusPayload, BadInput> ParseStatus(std::string_view payload);
// The number of active tags in a tags payload.
std::variant<std::int64_t, BadInput> ParseTagsCount(std::string_view payload);
// "online" is true, "offline" false; anything else is Malformed.
std::variant<bool, BadInput> ParseState(std::string_view payload);

}  // namespace veltora
