#include "site/site_payload.h"

#include <algorithm>
#include <limits>
#include <utility>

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

namespace {

// A heard's faults, found on one pass over the text; told in the order the site ranks them
// (as ParseJson followed by a look at the tree would find them).
struct HeardFaults {
    bool notObject = false;
    bool vSeen = false, vOne = false;
    bool tagsSeen = false, tagsArray = false;
    std::size_t items = 0;
    bool readerSeen = false, readerBad = false;
    bool itemBad = false;
};

// One entry of "tags": an object with "tag", "reports" and maybe "strength", each the first
// of its key, as whole numbers. `into` is left alone when the entry is bad.
bool HeardEntry(JsonScanner& scan, std::string& scratch, SiteHeardTag& into, bool& bad) {
    std::optional<std::int64_t> id, count, level;
    bool seenTag = false, seenReports = false, seenStrength = false;
    // The entry as a monitor writes it, {"tag":N,"reports":N,"strength":N}, is read without
    // looking at its keys one by one; any other entry is read again from its start below.
    const std::size_t start = scan.Position();
    if (scan.Literal("{\"tag\":") && scan.Integer(id) && scan.Literal(",\"reports\":") &&
        scan.Integer(count) && scan.Literal(",\"strength\":") && scan.Integer(level) &&
        scan.Literal("}")) {
        seenStrength = true;
    } else {
        scan.Rewind(start);
        id.reset();
        count.reset();
        level.reset();
        if (scan.Peek() != '{') {
            bad = true;
            return scan.Skip(2);
        }
        scan.Take('{');
    }
    if (!seenStrength && !scan.Take('}')) {
        do {
            std::string_view key;
            if (!scan.String(key, scratch) || !scan.Take(':')) return false;
            std::optional<std::int64_t>* slot = nullptr;
            bool* seen = nullptr;
            if (key == "tag") {
                slot = &id;
                seen = &seenTag;
            } else if (key == "reports") {
                slot = &count;
                seen = &seenReports;
            } else if (key == "strength") {
                slot = &level;
                seen = &seenStrength;
            }
            if (seen == nullptr || *seen) {
                if (!scan.Skip(3)) return false;
                continue;
            }
            *seen = true;
            const char next = scan.Peek();
            if (next == '-' || (next >= '0' && next <= '9')) {
                if (!scan.Integer(*slot)) return false;
            } else if (!scan.Skip(3)) {
                return false;
            }
        } while (scan.Take(','));
        if (!scan.Take('}')) return false;
    }
    if (!seenStrength) level = 0;
    if (!id || !count || !level || *count < 1) {
        bad = true;
        return true;
    }
    into.tag = *id;
    into.reports = *count;
    into.strength = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(*level, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    return true;
}

// A tag listed twice counts its reports together (saturating) at its strongest; the tags
// keep the order of their first listing. A monitor lists each tag once, so the repeats are
// looked for in a small table of first listings (open addressing, reused), without sorting.
void MergeRepeats(std::vector<SiteHeardTag>& tags) {
    if (tags.size() < 2) return;
    std::size_t size = 4;
    while (size < 2 * tags.size()) size *= 2;
    const std::size_t mask = size - 1;
    thread_local std::vector<std::uint32_t> firsts;  // a first listing's index + 1; 0: free
    firsts.assign(size, 0);
    bool repeats = false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto key = static_cast<std::uint64_t>(tags[i].tag);
        std::size_t at = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
        while (firsts[at] != 0 && tags[firsts[at] - 1].tag != tags[i].tag) at = (at + 1) & mask;
        if (firsts[at] == 0) {
            firsts[at] = static_cast<std::uint32_t>(i + 1);
            continue;
        }
        repeats = true;
        SiteHeardTag& kept = tags[firsts[at] - 1];
        SiteHeardTag& again = tags[i];
        kept.reports =
            std::min(kept.reports, std::numeric_limits<std::int64_t>::max() - again.reports) +
            again.reports;
        kept.strength = std::max(kept.strength, again.strength);
        again.reports = 0;  // marks it for removal: a kept tag has at least one report
    }
    if (repeats) std::erase_if(tags, [](const SiteHeardTag& t) { return t.reports == 0; });
}

}  // namespace

std::variant<HeardPayload, BadInput> ParseHeard(std::string_view payload) {
    if (payload.size() > kMaxPayloadBytes) return BadInput::TooBig;
    // One pass, without a tree: a heard of hundreds of tags comes from every reader each
    // second. The whole text is read even after a fault, since bad syntax anywhere outranks
    // it; of each key only its first member counts, as JsonValue::Find reads.
    JsonScanner scan(payload);
    std::string scratch;
    HeardFaults f;
    HeardPayload out;
    // Room for as many tags as the text can hold at the shortest entry a tag usually takes
    // ({"tag":1,"reports":1},): a heard of hundreds grew its vector step by step.
    out.tags.reserve(std::min(payload.size() / 24 + 1, kMaxHeardTags));
    const auto member = [&](std::string_view key) -> bool {
        const char next = scan.Peek();
        if (key == "v" && !f.vSeen) {
            f.vSeen = true;
            if (next == '-' || (next >= '0' && next <= '9')) {
                std::optional<std::int64_t> v;
                if (!scan.Integer(v)) return false;
                f.vOne = v == 1;
                return true;
            }
        } else if (key == "reader" && !f.readerSeen) {
            f.readerSeen = true;
            if (next == '"') {
                std::string_view name;
                if (!scan.String(name, scratch)) return false;
                out.reader.assign(name);
                return true;
            }
            f.readerBad = true;
        } else if (key == "tags" && !f.tagsSeen) {
            f.tagsSeen = true;
            if (next == '[') {
                f.tagsArray = true;
                scan.Take('[');
                if (scan.Take(']')) return true;
                do {
                    SiteHeardTag tag;
                    tag.reports = 0;
                    if (!HeardEntry(scan, scratch, tag, f.itemBad)) return false;
                    // Past the limit the rest is only read through: refused as too many.
                    if (++f.items <= kMaxHeardTags && !f.itemBad) out.tags.push_back(tag);
                } while (scan.Take(','));
                return scan.Take(']');
            }
        }
        return scan.Skip(1);
    };
    const auto document = [&]() -> bool {
        if (scan.Peek() != '{') {
            f.notObject = true;
            return scan.Skip(0);
        }
        scan.Take('{');
        if (scan.Take('}')) return true;
        do {
            std::string_view key;
            if (!scan.String(key, scratch) || !scan.Take(':')) return false;
            // `key` may view `scratch`: the member compares it before reading its own strings.
            if (!member(key)) return false;
        } while (scan.Take(','));
        return scan.Take('}');
    };
    if (!document() || !scan.AtEnd()) return BadInput::NotJson;
    if (f.notObject) return BadInput::Malformed;
    if (!f.vOne) return BadInput::UnknownVersion;
    if (!f.tagsArray) return BadInput::Malformed;
    if (f.items > kMaxHeardTags) return BadInput::TooManyTags;
    if (f.readerBad || f.itemBad) return BadInput::Malformed;
    MergeRepeats(out.tags);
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
