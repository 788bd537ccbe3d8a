#include "site/site_payload.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "site/site_json.h"

namespace veltora {
namespace {

// The document, or why not: too big, not JSON, not an object, or a version not known.
std::variant<JsonValue, BadInput> Document(std::string_view payload, bool needsVersion) {
    if (payload.size() > kMaxPayloadBytes) return BadInput::TooBig;
    std::optional<JsonValue> doc = ParseJson(payload);
    if (!doc) return BadInput::NotJson;
    if (doc->kind != JsonValue::Kind::Object) return BadInput::Malformed;
    const JsonValue* v = doc->Find("v");
    if (v == nullptr ? needsVersion : v->Integer() != 1) return BadInput::UnknownVersion;
    return std::move(*doc);
}

}  // namespace

const char* BadInputText(BadInput kind) {
    switch (kind) {
        case BadInput::NotJson:
            return "not JSON";
        case BadInput::UnknownVersion:
            return "an unknown version";
        case BadInput::Malformed:
            return "not the expected shape";
        case BadInput::TooBig:
            return "over 1 MiB";
        case BadInput::TooManyTags:
            return "too many tags";
        case BadInput::SiteFull:
            return "more readers or tags than the site keeps";
    }
    return "bad";
}

std::optional<TopicParts> SplitTopic(std::string_view topic, std::string_view siteTopic) {
    if (topic.size() <= siteTopic.size() + 1 || topic.substr(0, siteTopic.size()) != siteTopic ||
        topic[siteTopic.size()] != '/')
        return std::nullopt;
    const std::size_t slash = topic.rfind('/');
    if (slash <= siteTopic.size()) return std::nullopt;  // no reader between them
    const std::string_view suffix = topic.substr(slash + 1);
    TopicParts parts;
    parts.reader.assign(topic.substr(0, slash));
    if (suffix == "heard")
        parts.kind = SiteTopic::Heard;
    else if (suffix == "tags")
        parts.kind = SiteTopic::Tags;
    else if (suffix == "status")
        parts.kind = SiteTopic::Status;
    else if (suffix == "state")
        parts.kind = SiteTopic::State;
    else if (suffix == "event")
        parts.kind = SiteTopic::Event;
    else
        return std::nullopt;
    return parts;
}

std::variant<HeardPayload, BadInput> ParseHeard(std::string_view payload) {
    auto doc = Document(payload, true);
    if (const auto* bad = std::get_if<BadInput>(&doc)) return *bad;
    const JsonValue& root = std::get<JsonValue>(doc);
    const JsonValue* tags = root.Find("tags");
    if (tags == nullptr || tags->kind != JsonValue::Kind::Array) return BadInput::Malformed;
    if (tags->items.size() > kMaxHeardTags) return BadInput::TooManyTags;
    HeardPayload out;
    if (const JsonValue* reader = root.Find("reader"); reader != nullptr) {
        const auto name = reader->String();
        if (!name) return BadInput::Malformed;
        out.reader.assign(*name);
    }
    std::unordered_map<std::int64_t, std::size_t> at;
    out.tags.reserve(tags->items.size());
    for (const JsonValue& item : tags->items) {
        const JsonValue* tag = item.Find("tag");
        const JsonValue* reports = item.Find("reports");
        const JsonValue* strength = item.Find("strength");
        if (tag == nullptr || reports == nullptr) return BadInput::Malformed;
        const std::optional<std::int64_t> id = tag->Integer();
        const std::optional<std::int64_t> count = reports->Integer();
        const std::optional<std::int64_t> level =
            strength != nullptr ? strength->Integer() : std::optional<std::int64_t>(0);
        if (!id.has_value() || !count.has_value() || !level.has_value()) return BadInput::Malformed;
        if (count.value() < 1) return BadInput::Malformed;
        const auto clamped = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(level.value(), std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
        const auto [where, added] = at.try_emplace(id.value(), out.tags.size());
        if (added) {
            out.tags.push_back({id.value(), count.value(), clamped});
        } else {
            SiteHeardTag& seen = out.tags[where->second];
            seen.reports =
                std::min(seen.reports, std::numeric_limits<std::int64_t>::max() - count.value()) +
                count.value();
            seen.strength = std::max(seen.strength, clamped);
        }
    }
    return out;
}

std::variant<StatusPayload, BadInput> ParseStatus(std::string_view payload) {
    auto doc = Document(payload, false);
    if (const auto* bad = std::get_if<BadInput>(&doc)) return *bad;
    const JsonValue& root = std::get<JsonValue>(doc);
    StatusPayload out;
    if (const JsonValue* errors = root.Find("errors"); errors != nullptr) {
        const auto n = errors->Integer();
        if (!n) return BadInput::Malformed;
        out.errors = *n;
    }
    const JsonValue* link = root.Find("link");
    const auto word = link != nullptr ? link->String() : std::nullopt;
    if (!word) return BadInput::Malformed;
    out.reading = *word == "reading";
    const auto text = [&root](const char* key, std::string& into) {
        const JsonValue* v = root.Find(key);
        if (v == nullptr) return true;
        const auto s = v->String();
        if (s) into.assign(*s);
        return s.has_value();
    };
    if (!text("host", out.host) || !text("device", out.device)) return BadInput::Malformed;
    return out;
}

std::variant<std::int64_t, BadInput> ParseTagsCount(std::string_view payload) {
    auto doc = Document(payload, false);
    if (const auto* bad = std::get_if<BadInput>(&doc)) return *bad;
    const JsonValue* active = std::get<JsonValue>(doc).Find("active");
    if (active == nullptr || active->kind != JsonValue::Kind::Array) return BadInput::Malformed;
    return static_cast<std::int64_t>(active->items.size());
}

std::variant<bool, BadInput> ParseState(std::string_view payload) {
    if (payload == "online") return true;
    if (payload == "offline") return false;
    return payload.size() > kMaxPayloadBytes ? BadInput::TooBig : BadInput::Malformed;
}

}  // namespace veltora
