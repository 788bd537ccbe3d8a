/*
 * Builds the JSON by hand, appending fixed key literals and converted values to one string, so the
 * order of the statements sets the order of keys and commas. Variable text passes through
 * AppendEscaped, either as raw bytes or as UTF-8, and integers through to_chars, which ignores the
 * locale. Times are split into a second and its milliseconds, and LocalSecond converts the second.
 * IsoLocalTime converts on each call, while a LocalTimeWriter keeps its last result, so code that
 * writes many reports gains by passing the same writer.
 */
#include "mqtt/mqtt_json.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "names/tag_names.h"

namespace veltora {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and the result
// needs no check. to_chars writes no terminating zero, which is why the end comes from `res.ptr`.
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

namespace {

// The second of `wallMs`, rounded down, and its milliseconds (0-999).
std::pair<std::int64_t, int> SplitMs(std::int64_t wallMs) {
    std::int64_t seconds = wallMs / 1000;
    std::int64_t ms = wallMs % 1000;
    // Division truncates towards zero, so a time before the epoch can leave a negative remainder:
    // -1 gives second 0 and -1 ms, corrected here to second -1 and 999 ms.
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    return {seconds, static_cast<int>(ms)};
}

// `seconds` as local time, "2026-12-22T10:42:13", and its offset, "+01:00". False when the C
// library cannot convert it.
bool LocalSecond(std::int64_t seconds, char (&dateTime)[32], char (&zone)[16]) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return false;
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The sign is printed apart from the digits, or an offset of less than an hour west would lose
    // it: -1800 s is -30 minutes, and -30 / 60 is 0. With the absolute value it becomes "-00:30".
    const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    const int n = std::snprintf(dateTime, sizeof dateTime, "%04d-%02d-%02dT%02d:%02d:%02d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    const int z = std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+',
                                absMinutes / 60, absMinutes % 60);
    // snprintf returns the length it wanted to write, so a text that was cut short counts as a
    // failure too.
    return n > 0 && n < static_cast<int>(sizeof dateTime) && z > 0 &&
           z < static_cast<int>(sizeof zone);
}

// `ms` must be 0-999, as SplitMs gives it, since each digit is made by adding to '0'; 7 becomes
// ".007".
void AppendMillis(std::string& out, int ms) {
    out.push_back(static_cast<char>('.'));
    out.push_back(static_cast<char>('0' + ms / 100));
    out.push_back(static_cast<char>('0' + ms / 10 % 10));
    out.push_back(static_cast<char>('0' + ms % 10));
}

}  // namespace

std::string IsoLocalTime(std::int64_t wallMs, bool millis) {
    const auto [seconds, ms] = SplitMs(wallMs);
    char dateTime[32];
    char zone[16];
    // The empty result becomes "" once a caller quotes it, so the JSON around it stays well
    // formed.
    if (!LocalSecond(seconds, dateTime, zone)) return std::string();
    std::string out = dateTime;
    if (millis) AppendMillis(out, ms);
    out += zone;
    return out;
}

void LocalTimeWriter::Append(std::string& out, std::int64_t wallMs) {
    const auto [seconds, ms] = SplitMs(wallMs);
    // The stored second counts only while m_valid is set, so a failed conversion is tried again on
    // the next call, even for the same second. The milliseconds are not part of what is kept and
    // are written afresh.
    if (!m_valid || seconds != m_second) {
        char dateTime[32];
        char zone[16];
        m_valid = LocalSecond(seconds, dateTime, zone);
        m_second = seconds;
        if (m_valid) {
            m_dateTime = dateTime;
            m_zone = zone;
        }
    }
    out.push_back('"');
    if (m_valid) {
        out += m_dateTime;
        AppendMillis(out, ms);
        out += m_zone;
    }
    out.push_back('"');
}

namespace {

// Quote, backslash and control characters escaped; a byte from 0x80 up is either the
// character of that number (two bytes of UTF-8) or, from text already UTF-8, copied.
void AppendEscaped(std::string& out, std::string_view bytes, bool bytesAreCharacters) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Mostly nothing to escape (digits and commas): the plain run is copied whole.
    const auto plain = [](char c) {
        // Where char is signed, bytes from 0x80 up would compare as negative, so the tests use the
        // unsigned value. Such bytes end the plain run, because their output depends on
        // `bytesAreCharacters`.
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
    };
    std::size_t run = 0;
    while (run < bytes.size() && plain(bytes[run])) ++run;
    out.append(bytes.data(), run);
    bytes.remove_prefix(run);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        } else if (b < 0x80 || !bytesAreCharacters) {
            out.push_back(c);
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xe9 becomes
            // 0xc3 0xa9.
            out.push_back(static_cast<char>(0xc0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
        }
    }
    out.push_back('"');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
    AppendEscaped(out, bytes, true);
}

void AppendJsonUtf8(std::string& out, std::string_view text) {
    AppendEscaped(out, text, false);
}

void AppendJsonInt(std::string& out, std::int64_t value) {
    AppendInt(out, value);
}

std::string WholeNumber(double value) {
    // The largest double has 309 digits, so 400 characters hold it with its sign. Fixed format
    // with precision 0 keeps out exponent and decimal point: 1e15 is written as 1000000000000000.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

// Appends without clearing `out`, so a reused buffer must be emptied by the caller first.
void AppendReportJson(std::string& out, const PacketFields& packet, std::int64_t wallMs,
                      LocalTimeWriter& times) {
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
    times.Append(out, wallMs);
    out += '}';
}

std::string ReportJson(const PacketFields& packet, std::int64_t wallMs) {
    std::string out;
    out.reserve(kReportJsonReserve + packet.Payload.size());
    LocalTimeWriter times;
    AppendReportJson(out, packet, wallMs, times);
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
            // An empty name counts as no name: the key is left out rather than written as "".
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

std::string StatusJson(const StatusFigures& figures, std::int64_t wallMs, std::string_view host,
                       std::string_view device) {
    std::string out = "{\"v\":1,\"time\":";
    AppendJsonString(out, IsoLocalTime(wallMs, true));
    out += ",\"packets\":";
    // The count is held in a double, so it is written by WholeNumber, without a detour through an
    // integer type.
    out += WholeNumber(figures.packets);
    out += ",\"errors\":";
    AppendInt(out, figures.errors);
    out += ",\"data\":";
    AppendInt(out, figures.data);
    out += ",\"link\":";
    out += figures.reading ? "\"reading\"" : "\"gone\"";
    out += ",\"dropped\":";
    AppendUInt(out, figures.dropped);
    out += ",\"host\":";
    AppendJsonString(out, host);
    out += ",\"device\":";
    AppendJsonString(out, device);
    out += '}';
    return out;
}

std::string HeardJson(std::string_view reader, const std::vector<HeardTag>& tags,
                      std::int64_t wallMs) {
    std::string out;
    // An estimate that saves reallocations, not a limit; a longer text still grows the string.
    out.reserve(64 + reader.size() + tags.size() * 40);
    out += "{\"v\":1,\"time\":";
    AppendJsonString(out, IsoLocalTime(wallMs, true));
    out += ",\"reader\":";
    AppendJsonUtf8(out, reader);
    out += ",\"tags\":[";
    bool first = true;
    for (const HeardTag& tag : tags) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"tag\":";
        AppendInt(out, tag.tag);
        out += ",\"reports\":";
        AppendInt(out, tag.reports);
        out += ",\"strength\":";
        AppendInt(out, tag.strength);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

}  // namespace veltora
