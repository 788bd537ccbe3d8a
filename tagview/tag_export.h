#pragma once
// The tag history as CSV (RFC 4180): the header "tag,time,strength,frame,flags", then one
// line per sample in the order accepted, each line ended by CR LF. The time is local, ISO
// 8601 with milliseconds and the UTC offset (2026-01-01T13:00:00.250+01:00); the strength
// is the report's field 3 exactly (-67.5, the shortest text that reads back the same);
// frame and flags are fields 2 and 4 as the table converted them.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "session/tag_history.h"

namespace veltora {

// `wallMs` (ms since 1970 UTC) in local time, as above.
QString IsoLocalTime(std::int64_t wallMs);

// The same text, faster for many times in order: the local offset is looked up once per
// quarter hour of UTC (today's zones change their offsets on quarter hours only) and the
// date is worked out by arithmetic.
class IsoTimeWriter {
public:
    // Appends the text for `wallMs` to `out`.
    void Append(std::int64_t wallMs, QByteArray& out);

private:
    std::int64_t m_quarter =
        std::numeric_limits<std::int64_t>::min();  // the quarter hour m_offsetMs belongs to
    std::int64_t m_offsetMs = 0;
    char m_offsetText[6] = {};
};

// What an export wrote.
struct ExportCount {
    std::size_t samples = 0;
    std::size_t tags = 0;  // tags with at least one sample written
};

// Writes the samples of `tags` (history indices; every tag when empty) to `path`, through
// a temporary file beside it that is renamed over `path` once complete, and sets `count`
// when given. Returns an empty text on success; otherwise why it failed, and then `path`
// is as it was before (absent, or with its old contents), no temporary file is left and
// `count` is left alone.
QString ExportHistoryCsv(const TagHistory& history, const std::vector<std::size_t>& tags,
                         const QString& path, ExportCount* count = nullptr);

}  // namespace veltora
