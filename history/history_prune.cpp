/*
 * Deletes old history rows in bounded batches and hands free pages back to the file system.
 * Prepare compiles the statements once and must succeed before Step, which runs them through
 * Delete and Query: rows past their age first, then more rows while the pages in use exceed the
 * cap, then an incremental vacuum. A failed delete ends the step with its code, and the rollback
 * is left to the caller. Counts are added to `pruned`, so one object can total several steps.
 */
#include "history/history_prune.h"

#include <sqlite3.h>

#include <limits>

namespace veltora {

// The fields stand in the order of the texts in Prepare, which fills them through begin(); a new
// statement goes at the same place in both.
struct HistoryPruner::Statements {
    sqlite3_stmt* minutes = nullptr;
    sqlite3_stmt* visits = nullptr;
    sqlite3_stmt* outages = nullptr;
    sqlite3_stmt* anyMinute = nullptr;
    sqlite3_stmt* oldestVisit = nullptr;
    sqlite3_stmt* pageCount = nullptr;
    sqlite3_stmt* freePages = nullptr;
    sqlite3_stmt* pageSize = nullptr;

    sqlite3_stmt** begin() noexcept { return &minutes; }
    sqlite3_stmt** end() noexcept { return &pageSize + 1; }
    ~Statements() {
        for (sqlite3_stmt* s : *this) sqlite3_finalize(s);
    }
};

namespace {

bool Done(int rc) {
    return rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK;
}

// Runs `s` to its end with `cut` and `rows` bound; the rows it deleted in `deleted`.
int Delete(sqlite3* db, sqlite3_stmt* s, std::int64_t cut, int rows, std::int64_t& deleted) {
    sqlite3_bind_int64(s, 1, cut);
    sqlite3_bind_int64(s, 2, rows);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) deleted += sqlite3_changes(db);
    return rc;
}

std::int64_t Query(sqlite3_stmt* s) {
    std::int64_t v = 0;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return v;
}

}  // namespace

// Defined here, where Statements is complete, because unique_ptr needs the full type to delete it.
HistoryPruner::HistoryPruner() = default;
HistoryPruner::~HistoryPruner() = default;

int HistoryPruner::Prepare(sqlite3* db) {
    m_s = std::make_unique<Statements>();
    m_db = db;
    const char* const sql[] = {
        // Oldest first, a bounded number: a step is short, and a later one goes on.
        "DELETE FROM minutes WHERE (minute_ms, tag, reader_id) IN (SELECT minute_ms, tag, "
        "reader_id FROM minutes WHERE minute_ms < ?1 ORDER BY minute_ms LIMIT ?2)",
        "DELETE FROM visits WHERE id IN (SELECT id FROM visits WHERE arrived_ms < ?1 AND "
        "departed_ms IS NOT NULL ORDER BY arrived_ms LIMIT ?2)",
        "DELETE FROM outages WHERE id IN (SELECT id FROM outages WHERE began_ms < ?1 "
        "ORDER BY began_ms LIMIT ?2)",
        "SELECT count(*) FROM (SELECT 1 FROM minutes LIMIT 1)",
        "SELECT min(arrived_ms) FROM visits WHERE departed_ms IS NOT NULL",
        "PRAGMA page_count",
        "PRAGMA freelist_count",
        "PRAGMA page_size",
    };
    sqlite3_stmt** out = m_s->begin();
    for (const char* text : sql) {
        const int rc = sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, out++, nullptr);
        if (rc != SQLITE_OK) {
            m_s.reset();
            return rc;
        }
    }
    return SQLITE_OK;
}

int HistoryPruner::Step(std::int64_t nowMs, const HistoryRetention& retention,
                        HistoryPruned& pruned) {
    Statements& s = *m_s;
    const int rows = retention.rows;
    // The deletes compare with a strict `<`, so with the largest value as cut the age no longer
    // counts, only the LIMIT.
    const std::int64_t never = std::numeric_limits<std::int64_t>::max();
    // With nowMs 1000000 and keepMinutesMs 600000 the cut is 400000: a row at 399999 goes, one at
    // 400000 stays.
    int rc = Delete(m_db, s.minutes, nowMs - retention.keepMinutesMs, rows, pruned.minutes);
    const std::int64_t visitsCut = nowMs - retention.keepVisitsMs;
    if (Done(rc)) rc = Delete(m_db, s.visits, visitsCut, rows, pruned.visits);
    if (Done(rc)) rc = Delete(m_db, s.outages, visitsCut, rows, pruned.outages);
    if (!Done(rc)) return rc;

    // Free pages are left out, since a delete frees pages without shrinking the file at once: 1000
    // pages with 200 free at 4096 bytes count as 3276800 bytes.
    const std::int64_t inUse = (Query(s.pageCount) - Query(s.freePages)) * Query(s.pageSize);
    if (static_cast<std::uint64_t>(inUse) > retention.maxBytes) {
        // The minutes go first, oldest first: they are most of the file, and the visits
        // answer more for their size. The visits and outages only when no minute is left.
        if (Query(s.anyMinute) != 0) {
            rc = Delete(m_db, s.minutes, never, rows, pruned.minutes);
        } else {
            // Read before the visits go, so that outages are cut at the arrival of the oldest
            // closed visit as it was; the + 1 takes in an outage that began at that very ms.
            const std::int64_t oldestVisit = Query(s.oldestVisit);
            rc = Delete(m_db, s.visits, never, rows, pruned.visits);
            if (Done(rc)) rc = Delete(m_db, s.outages, oldestVisit + 1, rows, pruned.outages);
        }
        if (!Done(rc)) return rc;
    }
    // Gives back at most 256 pages a step; this relies on the auto_vacuum mode
    // OpenHistoryForWriting sets on a new file.
    if (Query(s.freePages) > 0) {
        rc = sqlite3_exec(m_db, "PRAGMA incremental_vacuum(256)", nullptr, nullptr, nullptr);
    }
    return Done(rc) ? SQLITE_OK : rc;
}

}  // namespace veltora
