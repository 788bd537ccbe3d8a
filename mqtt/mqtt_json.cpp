#include "mqtt/mqtt_json.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "names/tag_names.h"

namespace veltora {
namespace {

void AppendInt(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void AppendUInt(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

std::string IsoLocalTime(std::int64_t wallMs, bool millis) {
    std::int64_t seconds = wallMs / 1000;
    std::int64_t ms = wallMs % 1000;
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::string();
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char buf[64];
    int n = 0;
    if (millis) {
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(ms),
                          offsetMinutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60);
    } else {
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, offsetMinutes < 0 ? '-' : '+',
                          absMinutes / 60, absMinutes % 60);
    }
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void AppendJsonString(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        } else if (b < 0x80) {
            out.push_back(c);
        } else {
            // Byte N is the character N: two bytes of UTF-8.
            out.push_back(static_cast<char>(0xc0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
        }
    }
    out.push_back('"');
}

void AppendJsonUtf8(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string WholeNumber(double value) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

std::string ReportJson(const PacketFields& packet, std::int64_t wallMs) {
    std::string out;
    out.reserve(96 + packet.Payload.size());
    out += "{\"v\":1,\"tag\":";
    AppendInt(out, packet.TagID);
    out += ",\"frame\":";
    AppendInt(out, packet.Frame);
    out += ",\"strength\":";
    AppendInt(out, packet.Strength);
    out += ",\"flags\":";
    AppendInt(out, packet.Flags);
    out += ",\"payload\":";
    AppendJsonString(out, packet.Payload);
    out += ",\"time\":";
    AppendJsonString(out, IsoLocalTime(wallMs, true));
    out += '}';
    return out;
}

std::string TagsJson(const TagSummary& summary, std::int64_t wallMs, const TagNames* names) {
    std::string out = "{\"v\":1,\"time\":";
    AppendJsonString(out, IsoLocalTime(wallMs, true));
    out += ",\"found\":";
    AppendInt(out, summary.found);
    out += ",\"active\":[";
    bool first = true;
    for (const ActiveTag& tag : summary.active) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"tag\":";
        AppendInt(out, tag.tag);
        if (names != nullptr) {
            if (const std::string_view name = names->Find(tag.tag); !name.empty()) {
                out += ",\"name\":";
                AppendJsonUtf8(out, name);
            }
        }
        out += ",\"strength\":";
        AppendInt(out, tag.strength);
        out += ",\"average\":";
        AppendInt(out, tag.average);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

std::string StatusJson(const StatusFigures& figures, std::int64_t wallMs) {
    std::string out = "{\"v\":1,\"time\":";
    AppendJsonString(out, IsoLocalTime(wallMs, true));
    out += ",\"packets\":";
    out += WholeNumber(figures.packets);
    out += ",\"errors\":";
    AppendInt(out, figures.errors);
    out += ",\"data\":";
    AppendInt(out, figures.data);
    out += ",\"link\":";
    out += figures.reading ? "\"reading\"" : "\"gone\"";
    out += ",\"dropped\":";
    AppendUInt(out, figures.dropped);
    out += '}';
    return out;
}

}  // namespace veltora
