#pragma once
// The history file's schema (docs/history.md is its contract): what identifies a history,
// the tables it makes, and opening a file for writing or for reading. Plain C++.

#include <cstdint>
#include <string>

struct sqlite3;

namespace veltora {

// PRAGMA application_id of a history ("VTLH") and the schema version this program writes.
inline constexpr std::int32_t kHistoryApplicationId = 0x56544C48;
inline constexpr int kHistorySchemaVersion = 1;

// An open connection, closed with the object.
class HistoryDb {
public:
    HistoryDb() = default;
    explicit HistoryDb(sqlite3* db) noexcept : m_db(db) {}
    HistoryDb(HistoryDb&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    HistoryDb& operator=(HistoryDb&& other) noexcept;
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;
    ~HistoryDb();

    sqlite3* get() const noexcept { return m_db; }
    explicit operator bool() const noexcept { return m_db != nullptr; }

private:
    sqlite3* m_db = nullptr;
};

struct HistoryOpen {
    HistoryDb db;       // open when error is empty
    std::string error;  // one line: why the file is refused or could not be opened
    // The file is fine but could not be used now (locked, read-only place, disk full):
    // worth trying again later, unlike a refused file.
    bool retry = false;
};

// Opens `path` for writing: makes the file (mode 0640) and the schema when it does not
// exist or is empty, migrates an older version forward, sets WAL and a busy timeout.
// Refuses, leaving the file untouched, a file of a newer version, one that is not a
// history (another application_id, or tables of its own) and one that is corrupt; the
// error then says which. Waits up to `busyTimeoutMs` for another writer's transaction.
// Never throws.
HistoryOpen OpenHistoryForWriting(const std::string& path, int busyTimeoutMs = 5000);

// Opens `path` read-only for queries, checking that it is a history of a version this
// program reads. Never creates or changes the file. Never throws.
HistoryOpen OpenHistoryForReading(const std::string& path);

// Runs `sql` (one or more statements without results). Empty on success, else SQLite's
// message.
std::string ExecSql(sqlite3* db, const char* sql);

}  // namespace veltora
