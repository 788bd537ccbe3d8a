/*
 * Answers questions about a history by building a SELECT, binding its limits and copying the rows
 * into plain structs. A query makes a Statement and passes it to Run, or in Last straight to
 * Collect, which steps it up to the row bound and turns SQLite's codes into a QueryStatus. A
 * CancelWatch sits on the connection meanwhile, so queries on one HistoryQuery must not overlap.
 * Filter values reach the SQL as bound parameters; only fixed text is added for an optional
 * filter.
 */
#include "history/history_query.h"

#include <sqlite3.h>

#include <charconv>
#include <limits>
#include <utility>

namespace veltora {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Turns days since 1970-01-01 into a Gregorian date. 719468 moves the zero to 0000-03-01, so that
// a leap day comes last in its year, and an era is 400 years of 146097 days. For z = 0: era 4, doe
// 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
Civil CivilFromDays(std::int64_t z) {
    z += 719468;
    // Division truncates towards zero, so a negative z is shifted first to round down; doe then
    // stays in 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Months count from March here (mp 0), so January and February are mp 10 and 11 and belong to
    // the next calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Bound in place of a time limit left open, so the SQL is the same with or without one.
constexpr std::int64_t kNoLimitLow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoLimitHigh = std::numeric_limits<std::int64_t>::max();

// The columns every visit query reads, in VisitRow's order (ReadVisit reads them).
constexpr const char* kVisitColumns =
    "v.tag, r.name, v.arrived_ms, v.last_ms, v.departed_ms IS NULL, v.reports, "
    "v.strength_min, v.strength_max, v.strength_mean, v.unheard, COALESCE(v.ended, '') "
    "FROM visits v JOIN readers r ON r.id = v.reader_id ";

// The start of the minute holding `ms` (rounded down, also before 1970).
std::int64_t MinuteStart(std::int64_t ms) {
    // `%` takes the sign of `ms`: 125000 gives 120000, and -1 has rest -1, made 59999, which gives
    // -60000.
    const std::int64_t rest = ms % 60000;
    return ms - (rest < 0 ? rest + 60000 : rest);
}

std::string Text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// The indices follow kVisitColumns; column 4 is the IS NULL test itself, so 1 means still open.
VisitRow ReadVisit(sqlite3_stmt* stmt) {
    VisitRow row;
    row.tag = sqlite3_column_int64(stmt, 0);
    row.reader = Text(stmt, 1);
    row.arrivedMs = sqlite3_column_int64(stmt, 2);
    row.lastMs = sqlite3_column_int64(stmt, 3);
    row.open = sqlite3_column_int(stmt, 4) != 0;
    row.reports = sqlite3_column_int64(stmt, 5);
    row.strengthMin = sqlite3_column_double(stmt, 6);
    row.strengthMax = sqlite3_column_double(stmt, 7);
    row.strengthMean = sqlite3_column_double(stmt, 8);
    row.unheard = sqlite3_column_int(stmt, 9) != 0;
    row.ended = Text(stmt, 10);
    return row;
}

MinuteRow ReadMinute(sqlite3_stmt* stmt) {
    MinuteRow row;
    row.minuteMs = sqlite3_column_int64(stmt, 0);
    row.reader = Text(stmt, 1);
    row.reports = sqlite3_column_int64(stmt, 2);
    row.strengthMin = sqlite3_column_double(stmt, 3);
    row.strengthMax = sqlite3_column_double(stmt, 4);
    row.strengthMean = sqlite3_column_double(stmt, 5);
    return row;
}

OutageRow ReadOutage(sqlite3_stmt* stmt) {
    OutageRow row;
    row.reader = Text(stmt, 0);
    row.beganMs = sqlite3_column_int64(stmt, 1);
    // sqlite3_column_int64 reads NULL as 0, so the type is asked first and an outage without an
    // end stays nullopt.
    if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) row.endedMs = sqlite3_column_int64(stmt, 2);
    row.reason = Text(stmt, 3);
    return row;
}

// One prepared statement, finalised with the object.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        // A failure is kept, not raised: m_stmt stays null and Collect reports it as Failed.
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepared() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt* get() const { return m_stmt; }
    // Binds the parameters in order (1, 2, ...).
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void Bind(int index, const std::string& value) {
        sqlite3_bind_text(m_stmt, index, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

// While it lives, the connection's long steps poll `cancel` (SQLite's progress handler
// interrupts the statement when it returns non-zero).
class CancelWatch {
public:
    // A connection has one progress handler, so two watches on it must not overlap: the first to
    // end would remove the other's.
    CancelWatch(sqlite3* db, const std::atomic<bool>* cancel) : m_db(db) {
        if (cancel != nullptr)
            sqlite3_progress_handler(db, 4000, &CancelWatch::Poll,
                                     const_cast<std::atomic<bool>*>(cancel));
    }
    ~CancelWatch() { sqlite3_progress_handler(m_db, 0, nullptr, nullptr); }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    static int Poll(void* cancel) {
        return static_cast<std::atomic<bool>*>(cancel)->load(std::memory_order_relaxed) ? 1 : 0;
    }
    sqlite3* m_db;
};

// Steps `stmt` to its end or to `bounds.maxRows` rows, appending each row `read` makes.
template <typename Row, typename Read>
bool Collect(sqlite3* db, Statement& stmt, const QueryBounds& bounds, Read read,
             QueryResult<Row>& result) {
    if (!stmt.Prepared()) {
        result.status = QueryStatus::Failed;
        result.error = sqlite3_errmsg(db);
        return false;
    }
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            // The bound is tested only when a further row has come: with maxRows 2, a third row
            // sets truncated, while exactly two end in SQLITE_DONE and leave it false.
            if (result.rows.size() >= bounds.maxRows) {
                result.truncated = true;
                return true;
            }
            result.rows.push_back(read(stmt.get()));
            continue;
        }
        if (rc == SQLITE_DONE) return true;
        // An answer cut short by an error is dropped whole, so that the rows so far are not taken
        // for the full result.
        result.rows.clear();
        result.truncated = false;
        // The low byte is the primary code. An interrupt counts as Cancelled only while the flag
        // still reads true, so the caller must leave it set until the query returns.
        if ((rc & 0xff) == SQLITE_INTERRUPT && bounds.cancel != nullptr && bounds.cancel->load()) {
            result.status = QueryStatus::Cancelled;
        } else {
            result.status = QueryStatus::Failed;
            result.error = sqlite3_errmsg(db);
        }
        return false;
    }
}

template <typename Row, typename Read>
QueryResult<Row> Run(sqlite3* db, Statement& stmt, const QueryBounds& bounds, Read read) {
    QueryResult<Row> result;
    CancelWatch watch(db, bounds.cancel);
    Collect(db, stmt, bounds, read, result);
    return result;
}

}  // namespace

std::optional<HistoryQuery> HistoryQuery::Open(const std::string& path, std::string& error) {
    HistoryOpen opened = OpenHistoryForReading(path);
    error = opened.error;
    if (!opened.error.empty()) return std::nullopt;
    return HistoryQuery(std::move(opened.db));
}

QueryResult<LastHeardRow> HistoryQuery::Last(const std::vector<std::int64_t>& tags,
                                             const QueryBounds& bounds) const {
    QueryResult<LastHeardRow> result;
    // The visits of one tag are few (a few a day); the latest last report among them is the
    // last heard, whichever reader heard it.
    Statement stmt(m_db.get(), std::string("SELECT ") + kVisitColumns +
                                   "WHERE v.tag = ?1 ORDER BY v.last_ms DESC LIMIT 1");
    // One watch covers all the tags, which is why this calls Collect itself and not Run for each
    // tag.
    CancelWatch watch(m_db.get(), bounds.cancel);
    for (const std::int64_t tag : tags) {
        if (result.rows.size() >= bounds.maxRows) {
            result.truncated = true;
            break;
        }
        // A statement that has been stepped must be reset before it takes a new binding.
        sqlite3_reset(stmt.get());
        stmt.Bind(1, tag);
        QueryResult<VisitRow> one;
        if (!Collect(m_db.get(), stmt, bounds, ReadVisit, one)) {
            result.status = one.status;
            result.error = one.error;
            result.rows.clear();
            return result;
        }
        if (!one.rows.empty())
            result.rows.push_back(LastHeardRow{tag, std::move(one.rows.front())});
    }
    return result;
}

QueryResult<VisitRow> HistoryQuery::Visits(const VisitFilter& filter,
                                           const QueryBounds& bounds) const {
    // An open visit needs its own IS NULL test, since a comparison with NULL is not true. For the
    // range 1000 to 2000, a visit from 500 to 1000 is in and one arriving at 2000 is out.
    std::string sql = std::string("SELECT ") + kVisitColumns +
                      "WHERE v.arrived_ms < ?2 AND (v.departed_ms IS NULL OR v.departed_ms >= ?1)";
    // The parameters are numbered, so ?4 keeps its index when the tag's clause is left out.
    if (filter.tag) sql += " AND v.tag = ?3";
    if (filter.reader) sql += " AND r.name = ?4";
    sql += " ORDER BY v.arrived_ms, v.tag";
    Statement stmt(m_db.get(), sql);
    stmt.Bind(1, filter.range.sinceMs.value_or(kNoLimitLow));
    stmt.Bind(2, filter.range.untilMs.value_or(kNoLimitHigh));
    if (filter.tag) stmt.Bind(3, *filter.tag);
    if (filter.reader) stmt.Bind(4, *filter.reader);
    return Run<VisitRow>(m_db.get(), stmt, bounds, ReadVisit);
}

QueryResult<VisitRow> HistoryQuery::PresentAt(std::int64_t atMs,
                                              const std::optional<std::string>& reader,
                                              const QueryBounds& bounds) const {
    // Both ends count: a visit from 1000 to 2000 is present at 1000 and at 2000.
    std::string sql = std::string("SELECT ") + kVisitColumns +
                      "WHERE v.arrived_ms <= ?1 AND (v.departed_ms IS NULL OR v.departed_ms >= ?1)";
    if (reader) sql += " AND r.name = ?2";
    sql += " ORDER BY v.tag, r.name";
    Statement stmt(m_db.get(), sql);
    stmt.Bind(1, atMs);
    if (reader) stmt.Bind(2, *reader);
    return Run<VisitRow>(m_db.get(), stmt, bounds, ReadVisit);
}

QueryResult<MinuteRow> HistoryQuery::Strength(std::int64_t tag, const TimeRange& range,
                                              const QueryBounds& bounds) const {
    Statement stmt(m_db.get(),
                   "SELECT m.minute_ms, r.name, m.reports, m.strength_min, m.strength_max, "
                   "m.strength_mean FROM minutes m JOIN readers r ON r.id = m.reader_id "
                   "WHERE m.tag = ?1 AND m.minute_ms >= ?2 AND m.minute_ms < ?3 "
                   "ORDER BY m.minute_ms, r.name");
    stmt.Bind(1, tag);
    // A minute that began before `since` still holds reports after it.
    const std::int64_t since = range.sinceMs.value_or(kNoLimitLow);
    // With no limit the value is bound as it is, since rounding the smallest int64 down would
    // overflow. Otherwise 125000 becomes 120000, and the row of that minute comes whole, with its
    // reports before `since`.
    stmt.Bind(2, since == kNoLimitLow ? since : MinuteStart(since));
    stmt.Bind(3, range.untilMs.value_or(kNoLimitHigh));
    return Run<MinuteRow>(m_db.get(), stmt, bounds, ReadMinute);
}

QueryResult<OutageRow> HistoryQuery::Outages(const TimeRange& range,
                                             const std::optional<std::string>& reader,
                                             const QueryBounds& bounds) const {
    // An outage without an end overlaps every range that ends after it began.
    std::string sql =
        "SELECT r.name, o.began_ms, o.ended_ms, o.reason FROM outages o "
        "JOIN readers r ON r.id = o.reader_id "
        "WHERE o.began_ms < ?2 AND (o.ended_ms IS NULL OR o.ended_ms >= ?1)";
    if (reader) sql += " AND r.name = ?3";
    sql += " ORDER BY o.began_ms, r.name";
    Statement stmt(m_db.get(), sql);
    stmt.Bind(1, range.sinceMs.value_or(kNoLimitLow));
    stmt.Bind(2, range.untilMs.value_or(kNoLimitHigh));
    if (reader) stmt.Bind(3, *reader);
    return Run<OutageRow>(m_db.get(), stmt, bounds, ReadOutage);
}

void AppendPadded(std::string& out, std::int64_t value, int width) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    // Zeros are added only up to `width`, and a longer number is not cut: 7 at width 3 gives 007,
    // 12345 at width 4 stays 12345.
    for (auto n = static_cast<int>(end - buf); n < width; ++n) out += '0';
    out.append(buf, end);
}

std::string UtcIsoText(std::int64_t ms) {
    // Rounds down to the day, so that inDay stays in 0..86399999 before 1970 too: -1 gives day -1
    // and inDay 86399999, written 1969-12-31T23:59:59.999Z.
    const std::int64_t days = (ms >= 0 ? ms : ms - 86'399'999) / 86'400'000;
    const std::int64_t inDay = ms - days * 86'400'000;
    const Civil c = CivilFromDays(days);
    std::string out;
    AppendPadded(out, c.year, 4);
    out += '-';
    AppendPadded(out, c.month, 2);
    out += '-';
    AppendPadded(out, c.day, 2);
    out += 'T';
    AppendPadded(out, inDay / 3'600'000, 2);
    out += ':';
    AppendPadded(out, inDay / 60'000 % 60, 2);
    out += ':';
    AppendPadded(out, inDay / 1000 % 60, 2);
    out += '.';
    AppendPadded(out, inDay % 1000, 3);
    out += 'Z';
    return out;
}

}  // namespace veltora
