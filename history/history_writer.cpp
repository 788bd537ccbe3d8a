#include "history/history_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "history/history_flat_map.h"
#include "history/history_prune.h"
#include "history/history_schema.h"

namespace veltora {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// Pages in the write-ahead log that make a checkpoint (SQLite's default is 1000).
constexpr int kCheckpointPages = 4000;
// How long the writer remembers which minute's row of a tag it wrote last.
constexpr std::int64_t kForgetAfterMs = 10 * kMinuteMs;

std::int64_t MinuteOf(std::int64_t wallMs) {
    const std::int64_t q = wallMs / kMinuteMs;
    return (wallMs % kMinuteMs < 0 ? q - 1 : q) * kMinuteMs;
}

const char* EndText(VisitEnd end) {
    switch (end) {
        case VisitEnd::Away:
            return "away";
        case VisitEnd::Stop:
            return "stop";
        case VisitEnd::Moved:
            return "moved";
        case VisitEnd::Open:
            break;
    }
    return nullptr;
}

// A prepared statement, finalized with the object.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }
    int Prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    }
    sqlite3_stmt* get() const noexcept { return m_stmt; }
    Statement& Int(int k, std::int64_t v) {
        sqlite3_bind_int64(m_stmt, k, v);
        return *this;
    }
    Statement& Real(int k, double v) {
        sqlite3_bind_double(m_stmt, k, v);
        return *this;
    }
    Statement& Text(int k, const std::string& v) {
        sqlite3_bind_text(m_stmt, k, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Null(int k) {
        sqlite3_bind_null(m_stmt, k);
        return *this;
    }
    // Runs to its end; SQLITE_DONE (or SQLITE_ROW with `row` set) on success.
    int Step(std::int64_t* row = nullptr) {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW && row != nullptr) {
            *row = sqlite3_column_int64(m_stmt, 0);
        }
        while (rc == SQLITE_ROW) {
            rc = sqlite3_step(m_stmt);
        }
        sqlite3_reset(m_stmt);
        return rc;
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

struct MinuteKey {
    std::int64_t tag;
    std::int64_t minute;
    std::int64_t reader;
    bool operator==(const MinuteKey&) const = default;
    // The table's own order (minute, tag, reader): a statement's rows lie side by side.
    bool operator<(const MinuteKey& o) const noexcept {
        if (minute != o.minute) return minute < o.minute;
        return tag != o.tag ? tag < o.tag : reader < o.reader;
    }
};
// A tag under a reader: the rows of `minutes` of one tag.
struct TagReader {
    std::int64_t tag;
    std::int64_t reader;
    bool operator==(const TagReader&) const = default;
};
struct TagReaderHash {
    std::uint64_t operator()(const TagReader& k) const noexcept {
        return MixBits(static_cast<std::uint64_t>(k.tag) * 1'000'003 +
                       static_cast<std::uint64_t>(k.reader));
    }
};
// No minute is this (a free slot of m_latestRow).
constexpr std::int64_t kNoMinute = std::numeric_limits<std::int64_t>::min();

// Rows of `minutes` a statement writes: as many of the first as fit, then of the next.
constexpr std::size_t kBatchRows[] = {64, 8, 1};

std::string MinuteValues(const char* head, std::size_t rows) {
    std::string sql = head;
    sql +=
        " INTO minutes (tag, minute_ms, reader_id, reports, strength_min, strength_max, "
        "strength_mean) VALUES ";
    for (std::size_t r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
    return sql;
}

// Adds `rows` minutes' rows to those stored, 7 parameters each (a row not there yet is
// made).
std::string MinuteSql(std::size_t rows) {
    return MinuteValues("INSERT", rows) +
           " ON CONFLICT (minute_ms, tag, reader_id) DO UPDATE SET "
           "reports = reports + excluded.reports, "
           "strength_min = min(strength_min, excluded.strength_min), "
           "strength_max = max(strength_max, excluded.strength_max), "
           "strength_mean = (strength_mean * reports + excluded.strength_mean * "
           "excluded.reports) / (reports + excluded.reports)";
}

// Makes `rows` new minutes' rows. OR IGNORE: SQLite then keeps no statement journal (an
// upsert of many rows copies every page it touches there first); a row that was there
// after all is seen in the count of rows made.
std::string NewMinuteSql(std::size_t rows) {
    return MinuteValues("INSERT OR IGNORE", rows);
}

struct MinuteFigures {
    std::int32_t reports = 0;
    // Before the rows are merged, the report's place in the wake (for an order as they
    // came without stable_sort's buffer of as many rows); after, 1 for a row this writer
    // makes, 0 for one it adds to.
    std::uint32_t place = 0;
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
};

// A reader's open visit is found by its tag (one open visit a tag and reader): the row
// ids of a million open visits are kept in a flat table, 24 bytes each (an unordered_map
// of (tag, arrived) keys took about 56, and hashed two numbers a look-up).
struct NamedTag {
    std::uint32_t reader = 0;
    std::int64_t tag = 0;
    bool operator==(const NamedTag&) const = default;
};
struct TagHash {
    std::uint64_t operator()(std::int64_t tag) const noexcept {
        return MixBits(static_cast<std::uint64_t>(tag));
    }
    std::uint64_t operator()(const NamedTag& k) const noexcept {
        return MixBits(static_cast<std::uint64_t>(k.tag) ^
                       (static_cast<std::uint64_t>(k.reader) << 40));
    }
};
// The visit of that tag whose row this writer made, and the row's id (0: a free slot).
struct OpenRow {
    std::int64_t arrivedMs = 0;
    std::int64_t rowid = 0;
    bool operator==(const OpenRow&) const = default;
};
template <typename Key>
using OpenRows = FlatMap<Key, OpenRow, TagHash>;
// A row made, or a visit ended, in the running transaction: taken into the table when it
// commits.
template <typename Key>
struct RowChange {
    Key key;
    OpenRow row;
};

std::int64_t TagOf(const Visit& v) noexcept {
    return v.tag;
}
NamedTag TagOf(const HistoryNamedVisit& n) noexcept {
    return {n.reader, n.visit.tag};
}
const Visit& VisitOf(const Visit& v) noexcept {
    return v;
}
const Visit& VisitOf(const HistoryNamedVisit& n) noexcept {
    return n.visit;
}
std::uint64_t VisitHash(const Visit& v) noexcept {
    return MixBits(static_cast<std::uint64_t>(v.tag) * 1'000'003 ^
                   static_cast<std::uint64_t>(v.arrivedMs));
}
std::uint64_t VisitHash(const HistoryNamedVisit& n) noexcept {
    return VisitHash(n.visit) ^ MixBits(n.reader);
}
template <typename Entry>
bool SameVisit(const Entry& a, const Entry& b) noexcept {
    return TagOf(a) == TagOf(b) && VisitOf(a).arrivedMs == VisitOf(b).arrivedMs;
}

// Visits waiting, in the chunks they were handed over in (each visit once).
template <typename Entry>
struct VisitChunks {
    std::vector<std::vector<Entry>> chunks;
    std::size_t count = 0;
    bool empty() const noexcept { return count == 0; }
    void clear() {
        chunks.clear();
        count = 0;
    }
};

// Takes `from` into `into`, whose visits it updates to their newer state, beyond `max`
// dropping and counting the new ones. `from`'s vector is kept as a chunk of `into`: a visit
// is not copied on the way, and no vector of all of them grows (a million visits doubling
// held up to twice their 72 MB). Returns false when some were dropped.
template <typename Entry>
bool MergeVisits(VisitChunks<Entry>& into, std::vector<Entry>& from, std::size_t max,
                 std::uint64_t& dropped) {
    if (from.empty()) return true;
    if (into.empty() && from.size() <= max) {  // the usual case: the writer took the last
        into.count = from.size();
        into.chunks.push_back(std::move(from));
        from = {};
        return true;
    }
    // Where each visit already waiting is (chunk << 32 | place), for this merge only (rare:
    // the writer is behind). `from` keeps its new visits at its front.
    constexpr std::uint64_t kFree = std::numeric_limits<std::uint64_t>::max();
    std::size_t size = 16;
    while (size < 2 * (into.count + from.size())) size *= 2;
    std::vector<std::uint64_t> where(size, kFree);
    const std::uint64_t fromChunk = into.chunks.size();
    const auto at = [&](std::uint64_t w) -> Entry& {
        return w >> 32 == fromChunk ? from[w & 0xffffffffU] : into.chunks[w >> 32][w & 0xffffffffU];
    };
    const auto slot = [&](const Entry& e) -> std::uint64_t& {
        for (std::size_t k = VisitHash(e) & (size - 1);; k = (k + 1) & (size - 1)) {
            std::uint64_t& w = where[k];
            if (w == kFree || SameVisit(at(w), e)) return w;
        }
    };
    for (std::size_t c = 0; c < into.chunks.size(); ++c) {
        for (std::size_t k = 0; k < into.chunks[c].size(); ++k) {
            slot(into.chunks[c][k]) = (std::uint64_t{c} << 32) | k;
        }
    }
    bool whole = true;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < from.size(); ++k) {
        std::uint64_t& w = slot(from[k]);
        if (w != kFree) {
            at(w) = from[k];
        } else if (into.count < max) {
            if (kept != k) from[kept] = from[k];
            w = (fromChunk << 32) | kept;
            ++kept;
            ++into.count;
        } else {
            dropped += 1;
            whole = false;
        }
    }
    from.resize(kept);
    if (kept > 0) into.chunks.push_back(std::move(from));
    from = {};
    return whole;
}

}  // namespace

// What waits to be written: reports in order (in the chunks they were handed over in), the
// latest state of each visit (a visit once), outages.
struct HistoryPending {
    std::int64_t wallMs = 0;
    std::vector<std::vector<HistoryReport>> reports;
    std::size_t reportCount = 0;
    VisitChunks<Visit> visits;
    VisitChunks<HistoryNamedVisit> namedVisits;
    std::vector<HistoryOutage> outages;
    std::vector<std::string> names;  // NameId's names (id - 1), as many as known when taken

    bool Empty() const noexcept {
        return reportCount == 0 && visits.empty() && namedVisits.empty() && outages.empty();
    }
    // Takes `in` behind the reports waiting, up to `max` in all; returns how many it dropped.
    std::size_t TakeReports(std::vector<HistoryReport>&& in, std::size_t max) {
        const std::size_t room = max > reportCount ? max - reportCount : 0;
        const std::size_t drop = in.size() > room ? in.size() - room : 0;
        in.resize(in.size() - drop);
        if (!in.empty()) {
            reportCount += in.size();
            reports.push_back(std::move(in));
        }
        return drop;
    }
    // Drops the oldest reports beyond `max`; returns how many.
    std::size_t TrimReports(std::size_t max) {
        std::size_t dropped = 0;
        std::size_t whole = 0;  // leading chunks dropped whole
        while (reportCount > max) {
            std::vector<HistoryReport>& first = reports[whole];
            const std::size_t drop = std::min(first.size(), reportCount - max);
            if (drop == first.size()) {
                ++whole;
            } else {
                first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(drop));
            }
            reportCount -= drop;
            dropped += drop;
        }
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(whole));
        return dropped;
    }
    // Empties it; the chunks' room goes back to the heap (a flood's million must not stay).
    void Clear() {
        wallMs = 0;
        reports.clear();
        reportCount = 0;
        visits.clear();
        namedVisits.clear();
        outages.clear();
    }
};

namespace {

// The connection and what it writes; lives on the writer's thread.
class Store {
public:
    Store(const HistorySettings& settings) : m_settings(settings) {}

    // Opens the file, first time or again. Fills `message`; `refused` when it must not be
    // tried again.
    bool Open(std::string& message, bool& refused) {
        HistoryOpen opened = OpenHistoryForWriting(m_settings.path, m_settings.busyTimeoutMs);
        if (!opened.error.empty()) {
            message = opened.error;
            refused = !opened.retry;
            return false;
        }
        m_db = std::move(opened.db);
        sqlite3* db = m_db.get();
        // The rows a second touches are spread over the file with many tags: a cache that
        // holds the day's working set keeps them from being read again.
        ExecSql(db, "PRAGMA cache_size = -16384");
        // A statement journal (the additions to rows of many minutes at once) stays in
        // memory: written to a file it cost more than the history's own writes.
        ExecSql(db, "PRAGMA temp_store = MEMORY");
        // Fewer, larger checkpoints: a page written in many seconds goes to the file once,
        // and the file is synced less often.
        ExecSql(db, ("PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages)).c_str());
        int rc = SQLITE_OK;
        const auto prep = [&](Statement& s, const char* sql) {
            if (rc == SQLITE_OK) rc = s.Prepare(db, sql);
        };
        prep(m_readerInsert,
             "INSERT INTO readers (name, first_ms, last_ms) VALUES (?1, ?2, ?2) "
             "ON CONFLICT (name) DO NOTHING");
        prep(m_readerId, "SELECT id FROM readers WHERE name = ?1");
        prep(m_readerSeen, "UPDATE readers SET last_ms = max(last_ms, ?2) WHERE id = ?1");
        prep(m_closeLeft,
             "UPDATE visits SET departed_ms = last_ms, ended = 'restart' "
             "WHERE reader_id = ?1 AND departed_ms IS NULL");
        for (std::size_t k = 0; k < std::size(kBatchRows); ++k) {
            const std::string sql = MinuteSql(kBatchRows[k]);
            prep(m_minutes[k], sql.c_str());
            const std::string fresh = NewMinuteSql(kBatchRows[k]);
            prep(m_newMinutes[k], fresh.c_str());
        }
        prep(m_closeOwned,
             "UPDATE visits SET departed_ms = last_ms, ended = 'restart' "
             "WHERE departed_ms IS NULL AND reader_id IN (SELECT id FROM readers "
             "WHERE substr(name, 1, length(?1)) = ?1)");
        prep(m_visitUpdate,
             "UPDATE visits SET last_ms = ?4, departed_ms = ?5, reports = ?6, "
             "strength_min = ?7, strength_max = ?8, strength_mean = ?9, unheard = ?10, "
             "ended = ?11 WHERE tag = ?2 AND arrived_ms = ?3 AND reader_id = ?1");
        prep(m_visitClose,
             "UPDATE visits SET last_ms = ?4, departed_ms = ?5, reports = ?6, "
             "strength_min = ?7, strength_max = ?8, strength_mean = ?9, unheard = ?10, "
             "ended = ?11 WHERE id = ?12 AND ?1 = ?1 AND ?2 = ?2 AND ?3 = ?3");
        prep(m_visitGrow,
             "UPDATE visits SET last_ms = ?2, reports = ?3, strength_min = ?4, "
             "strength_max = ?5, strength_mean = ?6, unheard = ?7 WHERE id = ?1");
        prep(m_visitInsert,
             "INSERT INTO visits (reader_id, tag, arrived_ms, last_ms, departed_ms, reports, "
             "strength_min, strength_max, strength_mean, unheard, ended) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        prep(m_outageBegin,
             "INSERT INTO outages (reader_id, began_ms, reason) VALUES (?1, ?2, ?3)");
        prep(m_outageEnd,
             "UPDATE outages SET ended_ms = ?2 WHERE id = (SELECT max(id) FROM outages "
             "WHERE reader_id = ?1 AND ended_ms IS NULL)");
        if (rc == SQLITE_OK) rc = m_pruner.Prepare(db);
        if (rc != SQLITE_OK) {
            message = m_settings.path + ": " + sqlite3_errmsg(db);
            refused = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
            m_db = HistoryDb();
            return false;
        }
        m_readerKnown = false;
        m_rowsKnown = false;
        m_latestRow.Clear();
        return true;
    }

    bool IsOpen() const noexcept { return static_cast<bool>(m_db); }
    void Close() { m_db = HistoryDb(); }

    // One transaction for all of `p`. SQLite's result code; on failure nothing was written.
    int Write(const HistoryPending& p) {
        // With synchronous=NORMAL a commit is on the disk only after the next checkpoint,
        // minutes away with few tags; a commit made with FULL syncs the whole log first, so
        // one every kSyncEveryMs keeps what a power loss can take to the last seconds.
        const bool sync = p.wallMs - m_syncedMs >= kSyncEveryMs || p.wallMs < m_syncedMs;
        if (sync) Exec("PRAGMA synchronous = FULL");
        int rc = WriteOnce(p);
        if (rc == kRowThere) {
            // A minute's row this writer did not make was there (a file written before by
            // this reader name on a clock ahead, a replay written twice): from now on every
            // row is added to what is stored, as it always may be.
            m_trustNew = false;
            rc = WriteOnce(p);
        }
        if (sync) {
            Exec("PRAGMA synchronous = NORMAL");
            if (rc == SQLITE_OK) m_syncedMs = p.wallMs;
        }
        return rc;
    }

    std::string Message() const { return m_db ? sqlite3_errmsg(m_db.get()) : std::string(); }

private:
    // Not SQLite's: WriteAll found a minute's row it meant to make already stored.
    static constexpr int kRowThere = -1;

    int WriteOnce(const HistoryPending& p) {
        sqlite3* db = m_db.get();
        int rc = Exec("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) {
            return rc;
        }
        rc = WriteAll(p);
        if (rc == SQLITE_OK || rc == SQLITE_DONE) {
            rc = Exec("COMMIT");
        }
        if (rc != SQLITE_OK) {
            if (sqlite3_get_autocommit(db) == 0) {
                Exec("ROLLBACK");
            }
            // The reader row and the closing of left visits are done again next time; the
            // row ids given in the transaction are gone with it, and so are its rows.
            m_readerKnown = m_readerKnown && m_readerCommitted;
            m_rowsKnown = m_rowsKnown && m_rowsCommitted;
            m_newRows.clear();
            m_endedRows.clear();
            m_newNamedRows.clear();
            m_endedNamedRows.clear();
            return rc;
        }
        m_readerCommitted = m_readerKnown;
        m_rowsCommitted = m_rowsKnown;
        Commit(m_rowids, m_newRows, m_endedRows);
        Commit(m_namedRowids, m_newNamedRows, m_endedNamedRows);
        KeepStored();
        return SQLITE_OK;
    }

    // Takes the rows made and the visits ended in the committed transaction into `rows`:
    // made first, so that a visit made and ended in one is gone.
    template <typename Key>
    static void Commit(OpenRows<Key>& rows, std::vector<RowChange<Key>>& made,
                       std::vector<RowChange<Key>>& ended) {
        for (const RowChange<Key>& c : made) rows.Set(c.key, c.row);
        for (const RowChange<Key>& c : ended) {
            // Only that visit's: a newer one of the tag may have its row there.
            rows.EraseUnless(c.key,
                             [&c](const OpenRow& r) { return r.arrivedMs != c.row.arrivedMs; });
        }
        made.clear();
        ended.clear();
    }

    // Takes the rows written in the transaction into those known. Now and then forgets the
    // tags not heard for a while (a tag seen once must not be kept for good): their rows
    // are then as those of a minute before this writer began.
    void KeepStored() {
        for (const MinuteRow& row : m_rows) {
            const MinuteKey& key = row.first;
            const TagReader tr{key.tag, key.reader};
            const std::int64_t* latest = m_latestRow.Find(tr);
            if (latest == nullptr || *latest < key.minute) m_latestRow.Set(tr, key.minute);
            m_latestMinute = std::max(m_latestMinute, key.minute);
        }
        if (m_latestMinute - m_forgetFrom < kForgetAfterMs) return;
        const std::int64_t cut = m_latestMinute - kForgetAfterMs;
        m_latestRow.EraseIf([cut](const TagReader&, std::int64_t minute) { return minute < cut; });
        m_horizon = std::max(m_horizon, cut);
        m_forgetFrom = m_latestMinute;
    }

    int Exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr); }

    static bool Done(int rc) { return rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK; }

    int WriteAll(const HistoryPending& p) {
        int rc = SQLITE_OK;
        const bool own = !m_settings.reader.empty();
        m_nameRows.assign(p.names.size() + 1, 0);  // each name is seen again in this transaction
        if (!m_readerKnown) {
            if (own) {
                rc = m_readerInsert.Text(1, m_settings.reader).Int(2, p.wallMs).Step();
                if (!Done(rc)) return rc;
                rc = m_readerId.Text(1, m_settings.reader).Step(&m_reader);
                if (!Done(rc)) return rc;
                // Visits this reader left open were cut short by a kill or a power loss.
                rc = m_closeLeft.Int(1, m_reader).Step();
                if (!Done(rc)) return rc;
            }
            if (!m_settings.ownedPrefix.empty()) {
                rc = m_closeOwned.Text(1, m_settings.ownedPrefix).Step();
                if (!Done(rc)) return rc;
            }
            m_readerKnown = true;
        }
        if (own) {
            rc = m_readerSeen.Int(1, m_reader).Int(2, p.wallMs).Step();
            if (!Done(rc)) return rc;
        }

        m_rows.clear();
        m_rows.reserve(p.reportCount);  // a vector of a million doubling is a peak of 1.5 of it
        for (const std::vector<HistoryReport>& chunk : p.reports) {
            for (const HistoryReport& r : chunk) {
                std::int64_t reader = m_reader;
                if (r.reader != kOwnReader) {
                    rc = NamedRow(r.reader, p, reader);
                    if (!Done(rc)) return rc;
                    if (reader == 0) continue;  // not an id NameId gave
                } else if (!own) {
                    continue;  // no reader to write it under
                }
                m_rows.push_back({{r.tag, MinuteOf(r.wallMs), reader},
                                  {r.count, static_cast<std::uint32_t>(m_rows.size()), r.strength,
                                   r.strength, r.strength * static_cast<double>(r.count)}});
            }
        }
        if (!m_rowsKnown) {
            // A monitor of this reader before this one (a kill moments ago) may have made
            // rows up to now: only later ones are certainly this writer's to make.
            m_horizon = MinuteOf(p.wallMs);
            for (const auto& row : m_rows) m_horizon = std::max(m_horizon, row.first.minute);
            m_rowsKnown = true;
        }
        rc = WriteMinutes();
        if (!Done(rc)) return rc;
        if (own) {
            m_newRows.reserve(p.visits.count);  // at most one made a visit, without doubling
            for (const std::vector<Visit>& chunk : p.visits.chunks) {
                for (const Visit& v : chunk) {
                    rc = WriteVisit(m_reader, v.tag, v, m_rowids, m_newRows, m_endedRows);
                    if (!Done(rc)) return rc;
                }
            }
        }
        m_newNamedRows.reserve(p.namedVisits.count);
        for (const std::vector<HistoryNamedVisit>& chunk : p.namedVisits.chunks) {
            for (const HistoryNamedVisit& n : chunk) {
                std::int64_t reader = 0;
                rc = NamedRow(n.reader, p, reader);
                if (!Done(rc)) return rc;
                if (reader == 0) continue;  // not an id NameId gave
                rc = WriteVisit(reader, NamedTag{n.reader, n.visit.tag}, n.visit, m_namedRowids,
                                m_newNamedRows, m_endedNamedRows);
                if (!Done(rc)) return rc;
            }
        }
        // Outages are a monitor's link: a writer without its own reader has none.
        for (const HistoryOutage& o : p.outages) {
            if (!own) break;
            if (o.began) {
                rc = m_outageBegin.Int(1, m_reader).Int(2, o.wallMs).Text(3, o.reason).Step();
            } else {
                rc = m_outageEnd.Int(1, m_reader).Int(2, o.wallMs).Step();
            }
            if (!Done(rc)) return rc;
        }
        return Prune(p.wallMs);
    }

    // The minutes' rows, many in a statement: with many tags a second writes hundreds, and
    // a statement's own cost (its start, its end, the calls to bind) is then most of a row's.
    // A row this writer has not made yet is made with a plain insert, cheaper than adding
    // to it; a row it made before, or one that may be another's (of a minute before this
    // writer began), is added to.
    int WriteMinutes() {
        // One row per key, in the table's order: the reports of a tag in a minute add up, in
        // the order they came (a count of none sets no strength before the first report).
        std::sort(m_rows.begin(), m_rows.end(), [](const auto& a, const auto& b) {
            if (a.first < b.first) return true;
            return !(b.first < a.first) && a.second.place < b.second.place;
        });
        std::size_t out = 0;
        for (std::size_t k = 0; k < m_rows.size(); ++k) {
            const auto& [key, f] = m_rows[k];
            if (out > 0 && m_rows[out - 1].first == key) {
                MinuteFigures& sum = m_rows[out - 1].second;
                sum.min = sum.reports == 0 ? f.min : std::min(sum.min, f.min);
                sum.max = sum.reports == 0 ? f.max : std::max(sum.max, f.max);
                sum.reports += f.reports;
                sum.sum += f.sum;
            } else {
                m_rows[out++] = m_rows[k];
            }
        }
        m_rows.resize(out);
        // A count of none (a site's stay placed from counts it had) makes no minute.
        std::erase_if(m_rows, [](const auto& row) { return row.second.reports <= 0; });
        std::size_t made = 0;
        for (auto& row : m_rows) {
            const MinuteKey& key = row.first;
            // Rows of a tag are made in the order of their minutes: one of a minute after
            // the last it wrote is new to this writer, one of that minute or before may be
            // there.
            bool mine = m_trustNew && key.minute > m_horizon;
            if (mine) {
                const std::int64_t* latest = m_latestRow.Find({key.tag, key.reader});
                mine = latest == nullptr || key.minute > *latest;
            }
            row.second.place = mine ? 1 : 0;
            made += mine ? 1 : 0;
        }
        int rc = WriteMinuteRows(made, m_newMinutes, true);
        if (!Done(rc)) return rc;
        return WriteMinuteRows(m_rows.size() - made, m_minutes, false);
    }

    using MinuteRow = std::pair<MinuteKey, MinuteFigures>;

    // The `count` rows of m_rows this writer makes (`made`), or adds to.
    int WriteMinuteRows(std::size_t count, Statement* statements, bool made) {
        auto it = m_rows.begin();
        std::size_t left = count;
        for (std::size_t k = 0; k < std::size(kBatchRows); ++k) {
            const std::size_t batch = kBatchRows[k];
            for (; left >= batch; left -= batch) {
                Statement& s = statements[k];
                for (std::size_t r = 0; r < batch; ++r, ++it) {
                    while ((it->second.place == 1) != made) ++it;
                    const auto& [key, f] = *it;
                    const int at = static_cast<int>(r * 7);
                    s.Int(at + 1, key.tag)
                        .Int(at + 2, key.minute)
                        .Int(at + 3, key.reader)
                        .Int(at + 4, f.reports)
                        .Real(at + 5, f.min)
                        .Real(at + 6, f.max)
                        .Real(at + 7, f.sum / static_cast<double>(f.reports));
                }
                const int rc = s.Step();
                if (!Done(rc)) return rc;
                if (made && sqlite3_changes(m_db.get()) != static_cast<int>(batch)) {
                    return kRowThere;
                }
            }
        }
        return SQLITE_DONE;
    }

    // The row of the reader name NameId gave `nameId`, made if need be and seen at the
    // pending's time (once a transaction); 0 in `id` for an id NameId did not give.
    // SQLite's result code.
    int NamedRow(std::uint32_t nameId, const HistoryPending& p, std::int64_t& id) {
        if (nameId == kOwnReader || nameId > p.names.size()) {
            id = 0;
            return SQLITE_DONE;
        }
        id = m_nameRows[nameId];
        if (id != 0) return SQLITE_DONE;
        const std::string& name = p.names[nameId - 1];
        int rc = m_readerInsert.Text(1, name).Int(2, p.wallMs).Step();
        if (!Done(rc)) return rc;
        rc = m_readerId.Text(1, name).Step(&id);
        if (!Done(rc)) return rc;
        rc = m_readerSeen.Int(1, id).Int(2, p.wallMs).Step();
        if (!Done(rc)) return rc;
        m_nameRows[nameId] = id;
        return SQLITE_DONE;
    }

    // One visit: most often an open one grown since the last second, found by the row id
    // this writer gave it; else updated by its key, or inserted.
    // A visit made in this transaction is not looked for among its rows: the pending holds
    // each visit once.
    template <typename Key>
    int WriteVisit(std::int64_t reader, const Key& key, const Visit& v, OpenRows<Key>& rowids,
                   std::vector<RowChange<Key>>& made, std::vector<RowChange<Key>>& ended) {
        const bool open = v.end == VisitEnd::Open;
        std::int64_t rowid = 0;
        if (const OpenRow* row = rowids.Find(key);
            row != nullptr && row->arrivedMs == v.arrivedMs) {
            rowid = row->rowid;
        }
        if (!open) ended.push_back({key, {v.arrivedMs, rowid}});
        if (rowid != 0 && open) {
            // Only the columns that change: the open visits' index stays as it is.
            return m_visitGrow.Int(1, rowid)
                .Int(2, v.lastMs)
                .Int(3, v.reports)
                .Real(4, v.strengthMin)
                .Real(5, v.strengthMax)
                .Real(6, v.StrengthMean())
                .Int(7, v.unheard ? 1 : 0)
                .Step();
        }
        Statement& update = rowid != 0 ? m_visitClose : m_visitUpdate;
        for (Statement* s : {&update, &m_visitInsert}) {
            if (s == &m_visitInsert && rowid != 0) break;
            s->Int(1, reader).Int(2, v.tag).Int(3, v.arrivedMs).Int(4, v.lastMs);
            if (open) {
                s->Null(5).Null(11);
            } else {
                s->Int(5, v.lastMs).Text(11, EndText(v.end));
            }
            s->Int(6, v.reports)
                .Real(7, v.strengthMin)
                .Real(8, v.strengthMax)
                .Real(9, v.StrengthMean())
                .Int(10, v.unheard ? 1 : 0);
            if (s == &m_visitClose) s->Int(12, rowid);
            const int rc = s->Step();
            if (!Done(rc)) return rc;
            if (s == &update && sqlite3_changes(m_db.get()) > 0) break;
            if (s == &m_visitInsert && open)
                made.push_back({key, {v.arrivedMs, sqlite3_last_insert_rowid(m_db.get())}});
        }
        return SQLITE_DONE;
    }

    // One small step of retention and of the size cap, in this wake's transaction.
    int Prune(std::int64_t nowMs) {
        const HistoryRetention retention{m_settings.keepMinutesMs, m_settings.keepVisitsMs,
                                         m_settings.maxBytes, m_settings.pruneRows};
        HistoryPruned pruned;
        return m_pruner.Step(nowMs, retention, pruned);
    }

    const HistorySettings& m_settings;
    HistoryDb m_db;
    std::int64_t m_reader = 0;
    bool m_readerKnown = false;
    bool m_readerCommitted = false;
    // The wall time of the last commit synced to the disk.
    static constexpr std::int64_t kSyncEveryMs = 5000;
    std::int64_t m_syncedMs = 0;
    // Row ids of this writer's open visits, as committed, and those given in the running
    // transaction; the visits ended in it.
    OpenRows<std::int64_t> m_rowids{OpenRow{}};
    std::vector<RowChange<std::int64_t>> m_newRows, m_endedRows;
    // The same for visits under names of their own, and those names' rows in this
    // transaction.
    OpenRows<NamedTag> m_namedRowids{OpenRow{}};
    std::vector<RowChange<NamedTag>> m_newNamedRows, m_endedNamedRows;
    std::vector<std::int64_t> m_nameRows;  // by NameId's id, this transaction's; 0: not yet
    Statement m_visitGrow, m_visitClose, m_closeOwned;
    Statement m_minutes[std::size(kBatchRows)];
    Statement m_newMinutes[std::size(kBatchRows)];
    // The minutes' rows of this wake (kept to save the allocations; at the commit they are
    // taken into m_latestRow).
    std::vector<MinuteRow> m_rows;
    // For each tag under a reader, the latest minute whose row this writer wrote, as
    // committed. Minutes up to m_horizon may hold rows
    // this writer does not know of (a monitor of this reader before this one, or forgotten
    // tags); m_forgetFrom: the latest minute when tags were last forgotten. m_trustNew:
    // false once a row thought new was there.
    FlatMap<TagReader, std::int64_t, TagReaderHash> m_latestRow{kNoMinute};
    std::int64_t m_horizon = 0;
    std::int64_t m_latestMinute = 0;
    std::int64_t m_forgetFrom = 0;
    bool m_rowsKnown = false;
    bool m_rowsCommitted = false;
    bool m_trustNew = true;
    Statement m_readerInsert, m_readerId, m_readerSeen, m_closeLeft, m_visitUpdate, m_visitInsert,
        m_outageBegin, m_outageEnd;
    HistoryPruner m_pruner;
};

}  // namespace

HistoryWriter::HistoryWriter(HistorySettings settings)
    : m_settings(std::move(settings)), m_waiting(std::make_unique<HistoryPending>()) {
    m_thread = std::thread([this] { Run(); });
}

HistoryWriter::~HistoryWriter() {
    Finish();
}

bool HistoryWriter::Push(HistoryBatch batch) {
    std::lock_guard lock(m_mutex);
    if (m_status.state == HistoryStatus::State::Off ||
        m_status.state == HistoryStatus::State::Finished || m_finishing) {
        return false;
    }
    HistoryPending& p = *m_waiting;
    p.wallMs = std::max(p.wallMs, batch.wallMs);
    bool whole = true;
    if (const std::size_t drop =
            p.TakeReports(std::move(batch.reports), m_settings.maxWaitingReports);
        drop > 0) {
        m_status.droppedReports += drop;
        whole = false;
    }
    whole =
        MergeVisits(p.visits, batch.visits, m_settings.maxWaitingVisits, m_status.droppedVisits) &&
        whole;
    whole = MergeVisits(p.namedVisits, batch.namedVisits, m_settings.maxWaitingVisits,
                        m_status.droppedVisits) &&
            whole;
    p.outages.insert(p.outages.end(), batch.outages.begin(), batch.outages.end());
    m_handed += 1;
    m_wake.notify_one();
    return whole;
}

bool HistoryWriter::PushReports(std::vector<HistoryReport> reports) {
    std::lock_guard lock(m_mutex);
    if (m_status.state == HistoryStatus::State::Off ||
        m_status.state == HistoryStatus::State::Finished || m_finishing) {
        return false;
    }
    const std::size_t drop =
        m_waiting->TakeReports(std::move(reports), m_settings.maxWaitingReports);
    m_status.droppedReports += drop;
    return drop == 0;
}

void HistoryWriter::PushWaiting(HistoryBatch batch) {
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t before = m_handed;
        m_done.wait(lock, [&] { return m_taken >= before || m_finishing; });
    }
    Push(std::move(batch));
}

HistoryStatus HistoryWriter::Flush() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t before = m_handed;
    m_wake.notify_one();
    m_done.wait(lock, [&] {
        return m_tried >= before || m_status.state == HistoryStatus::State::Off ||
               m_status.state == HistoryStatus::State::Finished || !m_thread.joinable();
    });
    return m_status;
}

void HistoryWriter::Finish() {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing) {
            return;
        }
        m_finishing = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::uint32_t HistoryWriter::NameId(const std::string& name) {
    std::lock_guard lock(m_mutex);
    // A site has a name a where: a few hundred at most, asked once each.
    const auto it = std::find(m_names.begin(), m_names.end(), name);
    if (it != m_names.end()) return static_cast<std::uint32_t>(it - m_names.begin() + 1);
    m_names.push_back(name);
    return static_cast<std::uint32_t>(m_names.size());
}

HistoryStatus HistoryWriter::Status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

void HistoryWriter::Run() {
    Store store(m_settings);
    auto writing = std::make_unique<HistoryPending>();
    bool refused = false;
    // The message last reported, so that a lasting failure is reported once.
    for (;;) {
        std::uint64_t handed = 0;
        bool finishing = false;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_finishing || m_handed > m_tried; });
            finishing = m_finishing;
            handed = m_handed;
            if (writing->Empty() && writing->wallMs == 0) {
                std::swap(writing, m_waiting);  // the usual case: nothing waited from before
            } else {
                // Merge the new hand-overs behind what failed before; a visit's newer state
                // wins.
                HistoryPending& in = *m_waiting;
                writing->wallMs = std::max(writing->wallMs, in.wallMs);
                for (std::vector<HistoryReport>& chunk : in.reports) {
                    writing->reportCount += chunk.size();
                    writing->reports.push_back(std::move(chunk));
                }
                std::uint64_t none = 0;  // no bound here: the waiting ones were within it
                constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
                for (auto& chunk : in.visits.chunks) {
                    MergeVisits(writing->visits, chunk, kNoBound, none);
                }
                for (auto& chunk : in.namedVisits.chunks) {
                    MergeVisits(writing->namedVisits, chunk, kNoBound, none);
                }
                writing->outages.insert(writing->outages.end(), in.outages.begin(),
                                        in.outages.end());
                in.Clear();
            }
            // Names are only ever added: the new ones go along.
            writing->names.insert(writing->names.end(),
                                  m_names.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                        writing->names.size(), m_names.size())),
                                  m_names.end());
            m_taken = handed;
            m_done.notify_all();
        }

        std::string message;
        bool ok = false;
        if (!refused && !store.IsOpen()) {
            store.Open(message, refused);
        }
        if (store.IsOpen()) {
            if (writing->Empty() && writing->wallMs == 0) {
                ok = true;
            } else {
                const int rc = store.Write(*writing);
                ok = rc == SQLITE_OK;
                if (!ok) {
                    message = m_settings.path + ": " + sqlite3_errstr(rc);
                    const int primary = rc & 0xff;
                    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
                        refused = true;
                        store.Close();
                    }
                }
            }
        }

        std::lock_guard lock(m_mutex);
        if (ok) {
            writing->Clear();
            m_status.state = HistoryStatus::State::On;
            m_status.message.clear();
            m_status.transactions += 1;
        } else if (refused) {
            m_status.state = HistoryStatus::State::Off;
            if (!message.empty()) m_status.message = message;  // said when first refused
            *writing = HistoryPending{};
            *m_waiting = HistoryPending{};
        } else {
            m_status.state = HistoryStatus::State::Failing;
            m_status.message = message;
            // Kept for the next try, within the bounds.
            m_status.droppedReports += writing->TrimReports(m_settings.maxWaitingReports);
        }
        m_tried = handed;
        m_done.notify_all();
        if (finishing || refused) {
            if (finishing) {
                store.Close();
                if (m_status.state == HistoryStatus::State::On) {
                    m_status.state = HistoryStatus::State::Finished;
                } else if (m_status.state != HistoryStatus::State::Off) {
                    m_status.state = HistoryStatus::State::Off;
                }
            }
            if (finishing) return;
        }
    }
}

}  // namespace veltora
