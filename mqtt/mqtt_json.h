#pragma once
// The JSON the monitor publishes: one accepted report, the active tags, the counters.
// Plain C++; integers are written as exact JSON numbers, texts as JSON strings. Every
// payload begins with "v":1, the version of its shape (docs/formats.md): a reader that
// knows version 1 may rely on its keys, and a later shape that changes them raises it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/packet_fields.h"
#include "tags/tag_summary.h"

namespace veltora {

class TagNames;

// `wallMs` (milliseconds since the Unix epoch) as local time with its UTC offset:
// "2026-12-22T10:42:13.123+01:00", or without the milliseconds when `millis` is false.
// Times before the epoch round down to the millisecond before.
std::string IsoLocalTime(std::int64_t wallMs, bool millis);

// Appends `bytes` as a JSON string with its quotes. Each byte is one character (byte N is
// code point N, as the window shows received text), written as UTF-8; quote, backslash and
// control characters are escaped.
void AppendJsonString(std::string& out, std::string_view bytes);

// Appends `text`, UTF-8 already (a tag's name), as a JSON string with its quotes; quote,
// backslash and control characters are escaped, other bytes copied.
void AppendJsonUtf8(std::string& out, std::string_view text);

// Appends `value` in decimal, as a JSON number. Never fails.
void AppendJsonInt(std::string& out, std::int64_t value);

// Writes times as IsoLocalTime(wallMs, true) gives them, quoted as a JSON string, turning
// each second into local time once: the reports of a receive tick mostly share their second,
// and the conversion cost more than the rest of a report's JSON. Only the last second is
// kept; a change of time zone (tzset) shows from the next second on. A time the C library
// cannot convert is written as "".
class LocalTimeWriter {
public:
    void Append(std::string& out, std::int64_t wallMs);

private:
    bool m_valid = false;
    std::int64_t m_second = 0;
    std::string m_dateTime;  // "2026-12-22T10:42:13"
    std::string m_zone;      // "+01:00"
};

// {"v":1,"tag":12,"frame":345,"strength":3,"flags":0,"payload":"12,345,3,0","time":"..."}
std::string ReportJson(const PacketFields& packet, std::int64_t wallMs);
// The same, appended to `out`, the time written by `times`.
void AppendReportJson(std::string& out, const PacketFields& packet, std::int64_t wallMs,
                      LocalTimeWriter& times);
// Room enough for a report's JSON beside its payload's text.
inline constexpr std::size_t kReportJsonReserve = 160;

// {"v":1,"time":"...","found":200,"active":[{"tag":12,"name":"door","strength":3,
// "average":3},...]}: "name" only for a tag `names` names (none without names).
std::string TagsJson(const TagSummary& summary, std::int64_t wallMs,
                     const TagNames* names = nullptr);

// The counters as the status line and the status topic give them.
struct StatusFigures {
    double packets = 0.0;  // a whole number
    std::int64_t errors = 0;
    std::int64_t data = 0;
    bool reading = false;  // the port is open and being read
    std::uint64_t dropped = 0;
    bool operator==(const StatusFigures&) const = default;
};

// {"v":1,"time":"...","packets":1,"errors":0,"data":0,"link":"reading","dropped":0,
//  "host":"door-pc","device":"/dev/ttyUSB0"}: host and device say which reader this is
// whatever the topic is called.
std::string StatusJson(const StatusFigures& figures, std::int64_t wallMs, std::string_view host,
                       std::string_view device);

// One tag's reports in one second, and the highest strength among them (the figure the tag
// table keeps as the row's strength).
struct HeardTag {
    std::int64_t tag = 0;
    std::int64_t reports = 0;
    std::int32_t strength = 0;
    bool operator==(const HeardTag&) const = default;
};

// {"v":1,"time":"...","reader":"hall","tags":[{"tag":12,"reports":3,"strength":7},...]}:
// the tags one reader heard in the second ending at `wallMs`.
std::string HeardJson(std::string_view reader, const std::vector<HeardTag>& tags,
                      std::int64_t wallMs);

// `value` (a whole number) in plain decimal digits, exactly.
std::string WholeNumber(double value);

}  // namespace veltora
