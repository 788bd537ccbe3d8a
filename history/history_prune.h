#pragma once
// Retention and the size cap of a history file, one small step at a time: the writer runs
// a step in each of its transactions, `veltora-history prune` runs steps until nothing is
// left to delete. A step only deletes old rows and gives free pages back; it registers no
// reader and closes nobody's visits, so it may run beside monitors writing the file.
// Plain C++.

#include <cstdint>
#include <memory>

struct sqlite3;

namespace veltora {

struct HistoryRetention {
    std::int64_t keepMinutesMs = 0;  // rows of `minutes` older than this are deleted
    std::int64_t keepVisitsMs = 0;   // closed visits and outages older than this likewise
    std::uint64_t maxBytes = 0;      // pages in use times the page size; above it, oldest first
    int rows = 500;                  // rows deleted a step, per table
};

// What one step (or several) deleted.
struct HistoryPruned {
    std::int64_t minutes = 0;
    std::int64_t visits = 0;
    std::int64_t outages = 0;
    bool Any() const noexcept { return minutes + visits + outages > 0; }
    HistoryPruned& operator+=(const HistoryPruned& o) noexcept {
        minutes += o.minutes;
        visits += o.visits;
        outages += o.outages;
        return *this;
    }
};

class HistoryPruner {
public:
    // Prepares its statements on `db`, an open read-write connection to a history. Returns
    // SQLite's result code; on failure Step must not be called.
    int Prepare(sqlite3* db);
    HistoryPruner();
    ~HistoryPruner();
    HistoryPruner(const HistoryPruner&) = delete;
    HistoryPruner& operator=(const HistoryPruner&) = delete;

    // One step at `nowMs` (Unix ms): at most `retention.rows` rows per table past their
    // days, then, while the file is over its cap, as many of the oldest minutes (the visits
    // and outages once no minute is left), then PRAGMA incremental_vacuum. Runs inside the
    // caller's transaction if one is open. Returns SQLite's result code (SQLITE_OK on
    // success; on failure the caller rolls its transaction back), `pruned` what it deleted.
    int Step(std::int64_t nowMs, const HistoryRetention& retention, HistoryPruned& pruned);

private:
    struct Statements;
    sqlite3* m_db = nullptr;
    std::unique_ptr<Statements> m_s;
};

}  // namespace veltora
