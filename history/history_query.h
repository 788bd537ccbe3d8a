#pragma once
// Read-only questions asked of a history file (docs/history.md): when a tag was last heard,
// its visits, who was there at a moment, a tag's strength per minute and the link's
// outages. A HistoryQuery has its own read-only connection, so it reads while monitors
// write (WAL: each query sees whole seconds only) and never blocks them. Every query is
// bounded (at most `maxRows` rows, the rest reported as cut) and may be cancelled from
// another thread while it runs. Plain C++: veltora-history, the window's and the web
// page's history read the file through this.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_schema.h"

namespace veltora {

// How much a query may return, and how to stop it.
struct QueryBounds {
    std::size_t maxRows = 100000;
    // Polled while the query runs (every few thousand SQLite steps); when it reads true the
    // query stops and says Cancelled. May be null.
    const std::atomic<bool>* cancel = nullptr;
};

enum class QueryStatus {
    Ok,         // the rows (possibly none; see truncated)
    Cancelled,  // QueryBounds::cancel was set: the rows found so far are dropped
    Failed,     // SQLite failed (a locked or damaged file): see error
};

template <typename Row>
struct QueryResult {
    QueryStatus status = QueryStatus::Ok;
    std::vector<Row> rows;
    bool truncated = false;  // more rows matched than maxRows; the first maxRows are here
    std::string error;       // when Failed: one line, SQLite's message
};

// Everything a time filter leaves open is unbounded.
struct TimeRange {
    std::optional<std::int64_t> sinceMs;  // Unix ms, inclusive
    std::optional<std::int64_t> untilMs;  // Unix ms, exclusive
};

struct VisitRow {
    std::int64_t tag = 0;
    std::string reader;
    std::int64_t arrivedMs = 0;
    std::int64_t lastMs = 0;  // the last report so far (the departure once closed)
    bool open = false;        // not departed yet (departed_ms NULL)
    std::int64_t reports = 0;
    double strengthMin = 0, strengthMax = 0, strengthMean = 0;
    bool unheard = false;  // an outage of the link fell within the visit
    std::string ended;     // "away", "stop", "restart", a site's "moved"; empty while open
};

// A tag's last visit, of any reader: when it was last heard, by which reader, how strong.
struct LastHeardRow {
    std::int64_t tag = 0;
    VisitRow visit;
};

struct MinuteRow {
    std::int64_t minuteMs = 0;
    std::string reader;
    std::int64_t reports = 0;
    double strengthMin = 0, strengthMax = 0, strengthMean = 0;
};

struct OutageRow {
    std::string reader;
    std::int64_t beganMs = 0;
    std::optional<std::int64_t> endedMs;  // nothing while out, or the monitor stopped then
    std::string reason;
};

struct VisitFilter {
    std::optional<std::int64_t> tag;
    std::optional<std::string> reader;  // the reader's name exactly
    TimeRange range;                    // visits that overlap it
};

class HistoryQuery {
public:
    // Opens `path` read-only (OpenHistoryForReading: never made or changed). On failure
    // nothing, and `error` holds one line (no such file, not a history, a newer version,
    // ...). One thread at a time asks a HistoryQuery; any thread may set the cancel flag.
    static std::optional<HistoryQuery> Open(const std::string& path, std::string& error);

    HistoryQuery(HistoryQuery&&) noexcept = default;
    HistoryQuery& operator=(HistoryQuery&&) noexcept = default;

    // The last visit of each tag in `tags` that has one, in the order asked; a tag never
    // heard has no row.
    QueryResult<LastHeardRow> Last(const std::vector<std::int64_t>& tags,
                                   const QueryBounds& bounds = {}) const;
    // Visits matching `filter`, oldest arrival first.
    QueryResult<VisitRow> Visits(const VisitFilter& filter, const QueryBounds& bounds = {}) const;
    // The visits under way at `atMs` (arrived at or before it, and departed at or after it
    // or still open), by tag; of one reader when `reader` is given.
    QueryResult<VisitRow> PresentAt(std::int64_t atMs, const std::optional<std::string>& reader,
                                    const QueryBounds& bounds = {}) const;
    // The minutes `tag` was heard in `range`, oldest first (one row per minute and reader).
    QueryResult<MinuteRow> Strength(std::int64_t tag, const TimeRange& range,
                                    const QueryBounds& bounds = {}) const;
    // The outages that overlap `range` (of one reader when given), oldest first.
    QueryResult<OutageRow> Outages(const TimeRange& range, const std::optional<std::string>& reader,
                                   const QueryBounds& bounds = {}) const;

private:
    explicit HistoryQuery(HistoryDb db) : m_db(std::move(db)) {}
    HistoryDb m_db;
};

// Unix ms as "2026-12-24T14:30:05.250Z", the form in which answers give times as text.
// Never fails.
std::string UtcIsoText(std::int64_t ms);

// Appends `value` in decimal to `out`, with leading zeros to `width` digits. Never fails.
void AppendPadded(std::string& out, std::int64_t value, int width);

}  // namespace veltora
