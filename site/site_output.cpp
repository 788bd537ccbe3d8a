/*
 * Turns a tag's place or move into text by appending piece by piece to one string, so the order of
 * the appends is the order of the fields. The two JSON builders pass readers through Named and
 * AppendTextOrNull, where an empty reader ends as null; SiteMoveLine writes plain text and tests
 * for empty itself.
 */
#include "site/site_output.h"

#include <charconv>

#include "mqtt/mqtt_json.h"

namespace veltora {
namespace {

void AppendInt(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating NUL; res.ptr marks the end.
    out.append(buf, res.ptr);
}

void AppendTextOrNull(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        AppendJsonUtf8(out, *text);
    } else {
        out += "null";
    }
}

// A reader's name: a monitor names its reader as it likes, and the site keeps the bytes.
std::optional<std::string> Named(const std::string& reader) {
    return reader.empty() ? std::nullopt : std::optional<std::string>(reader);
}

}  // namespace

std::string SiteTagJson(const SiteTagView& tag, const std::optional<std::string>& name) {
    std::string out = "{\"v\":1,\"tag\":";
    AppendInt(out, tag.tag);
    if (name) {
        out += ",\"name\":";
        AppendJsonUtf8(out, *name);
    }
    out += ",\"where\":";
    // A gone tag gives null even if `where` still holds a reader.
    AppendTextOrNull(out, tag.gone ? std::nullopt : Named(tag.where));
    out += ",\"since\":";
    AppendJsonString(out, IsoLocalTime(tag.sinceWallMs, true));
    out += ",\"strength\":";
    AppendInt(out, tag.strength);
    out += ",\"readers\":[";
    if (!tag.gone) AppendJsonUtf8(out, tag.where);
    for (std::size_t i = 0; i < tag.others.size(); ++i) {
        // With `where` written, even the first other needs a comma before it; for a gone tag it
        // opens the array and must have none.
        if (i > 0 || !tag.gone) out.push_back(',');
        AppendJsonUtf8(out, tag.others[i]);
    }
    out += "]}";
    return out;
}

std::string SiteMoveJson(const SiteMove& move, const std::optional<std::string>& name) {
    std::string out = "{\"v\":1,\"tag\":";
    AppendInt(out, move.tag);
    if (name) {
        out += ",\"name\":";
        AppendJsonUtf8(out, *name);
    }
    out += ",\"from\":";
    AppendTextOrNull(out, Named(move.from));
    out += ",\"to\":";
    AppendTextOrNull(out, Named(move.to));
    out += ",\"time\":";
    AppendJsonString(out, IsoLocalTime(move.wallMs, true));
    out += '}';
    return out;
}

std::string SiteMoveLine(const SiteMove& move, const std::optional<std::string>& name) {
    std::string out = "tag ";
    AppendInt(out, move.tag);
    if (name) out += " (" + *name + ")";
    out += ": ";
    out += move.from.empty() ? std::string() : move.from + " ";
    out += "\u2192 ";
    out += move.to.empty() ? std::string("gone") : move.to;
    // HH:MM:SS of the ISO time.
    const std::string iso = IsoLocalTime(move.wallMs, false);
    // In "2025-01-02T10:42:13", 11 skips the date and the T, and 8 takes "10:42:13"; a shorter
    // text is shown whole, as substr throws when it starts past the end.
    out += " at " + (iso.size() >= 19 ? iso.substr(11, 8) : iso);
    return out;
}

}  // namespace veltora
