#pragma once
// The JSON the monitor publishes: one accepted report, the active tags, the counters.
// Plain C++; integers are written as exact JSON numbers, texts as JSON strings. Every
// payload begins with "v":1, the version of its shape (docs/formats.md): a reader that
// knows version 1 may rely on its keys, and a later shape that changes them raises it.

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

// {"v":1,"tag":12,"frame":345,"strength":3,"flags":0,"payload":"12,345,3,0","time":"..."}
std::string ReportJson(const PacketFields& packet, std::int64_t wallMs);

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

// {"v":1,"time":"...","packets":1,"errors":0,"data":0,"link":"reading","dropped":0}
std::string StatusJson(const StatusFigures& figures, std::int64_t wallMs);

// `value` (a whole number) in plain decimal digits, exactly.
std::string WholeNumber(double value);

}  // namespace veltora
