/*
 * Opens a history for writing or for reading and gives back a HistoryOpen with either the
 * connection or an error and whether trying again may help. Both ways check the path, open it,
 * read the file's Identity and pass it to Refusal. Writing also creates a new file, checks an
 * existing one, sets WAL mode, and makes or migrates the tables; reading does none of this and
 * takes the current version only. HistoryDb owns the connection as soon as it is opened, so early
 * returns close it.
 */
#include "history/history_schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace veltora {
namespace {

// The tables of version 1, as docs/history.md states them.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE readers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  first_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL);
CREATE TABLE visits (
  id INTEGER PRIMARY KEY,
  reader_id INTEGER NOT NULL REFERENCES readers(id),
  tag INTEGER NOT NULL,
  arrived_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL,
  departed_ms INTEGER,
  reports INTEGER NOT NULL,
  strength_min REAL NOT NULL,
  strength_max REAL NOT NULL,
  strength_mean REAL NOT NULL,
  unheard INTEGER NOT NULL DEFAULT 0,
  ended TEXT);
CREATE INDEX visits_tag ON visits (tag, arrived_ms);
CREATE INDEX visits_arrived ON visits (arrived_ms);
CREATE INDEX visits_open ON visits (reader_id) WHERE departed_ms IS NULL;
CREATE TABLE minutes (
  minute_ms INTEGER NOT NULL,
  tag INTEGER NOT NULL,
  reader_id INTEGER NOT NULL REFERENCES readers(id),
  reports INTEGER NOT NULL,
  strength_min REAL NOT NULL,
  strength_max REAL NOT NULL,
  strength_mean REAL NOT NULL,
  PRIMARY KEY (minute_ms, tag, reader_id)) WITHOUT ROWID;
CREATE INDEX minutes_tag ON minutes (tag, minute_ms);
CREATE TABLE outages (
  id INTEGER PRIMARY KEY,
  reader_id INTEGER NOT NULL REFERENCES readers(id),
  began_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  reason TEXT NOT NULL);
CREATE INDEX outages_began ON outages (began_ms);
)sql";

// The steps from each older version to the next: kMigrations[k] takes version k + 1 to
// k + 2. Version 1 is the first, so there is none yet; a new version adds its step here.
constexpr std::array<const char*, 0> kMigrations{};

// True for trouble that may pass or be mended from outside, such as a lock, a full disk or
// permissions. The low byte is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5,
// SQLITE_BUSY.
bool Retryable(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

HistoryOpen Failure(const std::string& path, const std::string& why, bool retry) {
    HistoryOpen out;
    out.error = path + ": " + why;
    out.retry = retry;
    return out;
}

HistoryOpen SqlFailure(const std::string& path, sqlite3* db, int code) {
    const int primary = code & 0xff;
    // `db` is null when SQLite could not allocate a connection; then only the code can be put into
    // words. The message is copied, since its buffer belongs to the connection, which closes as
    // the caller returns.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (primary == SQLITE_NOTADB) {
        return Failure(path, "not a history (not an SQLite file)", false);
    }
    if (primary == SQLITE_CORRUPT) {
        return Failure(path, "the file is corrupt (" + why + ")", false);
    }
    return Failure(path, why, Retryable(code));
}

// Reads one integer (a PRAGMA's value, a count).
int QueryInt(sqlite3* db, const char* sql, std::int64_t& value) {
    // On failure `value` is left as it was, and a statement that gives no row sets it to 0. The
    // text journal_mode answers is read as a number too, which SetWal ignores.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        value = 0;
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

struct Identity {
    std::int64_t applicationId = 0;
    std::int64_t version = 0;
    std::int64_t tables = 0;
};

// The three readings in one read transaction: another monitor making the schema must not
// be seen half done (its tables, without its application_id yet).
int ReadIdentity(sqlite3* db, Identity& id) {
    // Inside the caller's transaction, as in the second look of OpenHistoryForWriting, no BEGIN
    // may be sent, and ending it is left to the caller.
    const bool own = sqlite3_get_autocommit(db) != 0;
    int rc = own ? sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) : SQLITE_OK;
    if (rc == SQLITE_OK) {
        rc = QueryInt(db, "SELECT count(*) FROM sqlite_master", id.tables);
    }
    if (rc == SQLITE_OK) {
        rc = QueryInt(db, "PRAGMA application_id", id.applicationId);
    }
    if (rc == SQLITE_OK) {
        rc = QueryInt(db, "PRAGMA user_version", id.version);
    }
    // Runs after a failed reading too, so that the transaction is not left open. Autocommit is
    // asked again because some errors make SQLite roll back by itself, and then there is nothing
    // to commit.
    if (own && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    return rc;
}

// Empty when `id` is a history this program may use; else why not.
std::string Refusal(const Identity& id) {
    // Checked first, as the version number means nothing in another program's file. An older
    // version passes here: writing then migrates it, and reading turns it away.
    if (id.applicationId != kHistoryApplicationId) {
        return "not a history (another program's SQLite file)";
    }
    if (id.version > kHistorySchemaVersion) {
        return "history version " + std::to_string(id.version) + " is newer than this program's (" +
               std::to_string(kHistorySchemaVersion) + ")";
    }
    if (id.version < 1) {
        return "not a history (no schema version)";
    }
    return {};
}

// A path that exists must be a regular file: SQLite would otherwise open a FIFO or a device
// and wait on it.
std::string CheckPlace(const std::string& path, bool& exists) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes. A path that does not exist is no
    // error here: `exists` tells, and the caller makes the file or refuses.
    if (::stat(path.c_str(), &st) != 0) {
        exists = false;
        return errno == ENOENT ? std::string{} : std::string(std::strerror(errno));
    }
    exists = true;
    if (S_ISREG(st.st_mode)) {
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a folder, not a file";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "is a FIFO, not a file";
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "is a device, not a file";
    }
    return "is not a regular file";
}

// Puts the file in WAL mode. Changing the mode takes the file whole, and SQLite answers
// SQLITE_BUSY at once rather than through the busy timeout when another connection holds
// it (two monitors starting together on a new file): that is waited out here, up to
// `busyTimeoutMs`. SQLite's result code.
int SetWal(sqlite3* db, int busyTimeoutMs) {
    // The limit is tested after a try, so one attempt is made even with a timeout of 0.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    for (;;) {
        std::int64_t dummy = 0;
        const int rc = QueryInt(db, "PRAGMA journal_mode = WAL", dummy);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Closes its own connection before taking the other's, and leaves `other` null so that only one
// object closes it. Without the test for itself, a self-assignment would close the connection it
// keeps.
HistoryDb& HistoryDb::operator=(HistoryDb&& other) noexcept {
    if (this != &other) {
        if (m_db != nullptr) {
            sqlite3_close_v2(m_db);
        }
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

// sqlite3_close_v2 lets a connection with statements still unfinalised live on until the last of
// them is finalised.
HistoryDb::~HistoryDb() {
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
    }
}

// Returns an empty string on success. sqlite3_exec stops at the first statement that fails and can
// leave a transaction open, so callers that send BEGIN or COMMIT follow an error with ROLLBACK.
std::string ExecSql(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) {
        return {};
    }
    std::string out = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return out;
}

HistoryOpen OpenHistoryForWriting(const std::string& path, int busyTimeoutMs) {
    bool exists = false;
    if (std::string bad = CheckPlace(path, exists); !bad.empty()) {
        return Failure(path, bad, false);
    }
    if (!exists) {
        // Made here so that it has the group-readable mode whatever SQLite would choose.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        // EEXIST means that another process made the file after CheckPlace looked, which serves as
        // well, so the open goes on.
        if (fd < 0 && errno != EEXIST) {
            return Failure(path, std::strerror(errno), true);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes the connection before `rc` is looked at: sqlite3_open_v2 may hand one back on failure
    // too, and it must be closed.
    HistoryDb db(raw);
    if (rc != SQLITE_OK) {
        return SqlFailure(path, raw, rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busyTimeoutMs);

    Identity id;
    if (rc = ReadIdentity(raw, id); rc != SQLITE_OK) {
        return SqlFailure(path, raw, rc);
    }
    // All three must be 0: a file with tables but no application_id is not taken as new and goes
    // to Refusal.
    const bool empty = id.applicationId == 0 && id.version == 0 && id.tables == 0;
    if (!empty) {
        if (std::string bad = Refusal(id); !bad.empty()) {
            return Failure(path, bad, false);
        }
        std::int64_t ok = 0;
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &stmt, nullptr);
        std::string verdict;
        if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            ok = verdict == "ok" ? 1 : 0;
        } else {
            rc = sqlite3_errcode(raw);
        }
        sqlite3_finalize(stmt);
        if (ok == 0) {
            // A lock says nothing about the file's state, so it is reported as such, with retry
            // set, and not as corruption.
            if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
                return SqlFailure(path, raw, rc);
            }
            return Failure(path,
                           "the file is corrupt (" +
                               (verdict.empty() ? std::string(sqlite3_errmsg(raw)) : verdict) + ")",
                           false);
        }
    }
    // INCREMENTAL is what lets HistoryPruner's incremental_vacuum give pages back.
    if (empty) {
        // auto_vacuum takes effect only before the first table.
        if (std::string e = ExecSql(raw, "PRAGMA auto_vacuum = INCREMENTAL"); !e.empty()) {
            return Failure(path, e, true);
        }
    }
    // Comes before any BEGIN of the schema work, since a file cannot be put in WAL mode inside a
    // transaction.
    if (rc = SetWal(raw, busyTimeoutMs); rc != SQLITE_OK) {
        return SqlFailure(path, raw, rc);
    }
    // Holds for this connection only, so it is set at each open. In WAL mode a power cut may then
    // lose the last commits but does not corrupt the database.
    if (std::string e = ExecSql(raw, "PRAGMA synchronous = NORMAL"); !e.empty()) {
        return Failure(path, e, true);
    }
    if (empty) {
        // Another monitor may be making it at the same moment: look again inside the
        // transaction, which only one of them holds.
        rc = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            return SqlFailure(path, raw, rc);
        }
        if (rc = ReadIdentity(raw, id); rc != SQLITE_OK) {
            ExecSql(raw, "ROLLBACK");
            return SqlFailure(path, raw, rc);
        }
        // The tables and both marks are committed together, so another process sees none or all of
        // them. When another monitor was first, `sql` is empty and only COMMIT runs.
        std::string sql = id.tables == 0 ? std::string(kSchemaV1) + "PRAGMA application_id = " +
                                               std::to_string(kHistoryApplicationId) +
                                               "; PRAGMA user_version = 1;"
                                         : std::string();
        if (std::string e = ExecSql(raw, (sql + "COMMIT").c_str()); !e.empty()) {
            ExecSql(raw, "ROLLBACK");
            return Failure(path, "could not make the history: " + e, true);
        }
        // `id` was read anew inside the transaction: with tables present, the file is now
        // another's work and must pass Refusal as an existing one does.
        if (id.tables != 0) {
            if (rc = ReadIdentity(raw, id); rc != SQLITE_OK) {
                return SqlFailure(path, raw, rc);
            }
            if (std::string bad = Refusal(id); !bad.empty()) {
                return Failure(path, bad, false);
            }
        }
    } else {
        for (auto v = static_cast<std::size_t>(id.version); v < kHistorySchemaVersion; ++v) {
            std::string sql = std::string("BEGIN IMMEDIATE;") + kMigrations[v - 1] +
                              "PRAGMA user_version = " + std::to_string(v + 1) + "; COMMIT;";
            if (std::string e = ExecSql(raw, sql.c_str()); !e.empty()) {
                ExecSql(raw, "ROLLBACK");
                return Failure(path, "could not migrate the history: " + e, true);
            }
        }
    }
    HistoryOpen out;
    out.db = std::move(db);
    return out;
}

HistoryOpen OpenHistoryForReading(const std::string& path) {
    bool exists = false;
    if (std::string bad = CheckPlace(path, exists); !bad.empty()) {
        return Failure(path, bad, false);
    }
    if (!exists) {
        return Failure(path, "no such file", false);
    }
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    HistoryDb db(raw);
    if (rc != SQLITE_OK) {
        return SqlFailure(path, raw, rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    Identity id;
    if (rc = ReadIdentity(raw, id); rc != SQLITE_OK) {
        return SqlFailure(path, raw, rc);
    }
    if (std::string bad = Refusal(id); !bad.empty()) {
        return Failure(path, bad, false);
    }
    // Refusal lets an older version pass, but migrating needs a connection that may write, and
    // this one is read-only.
    if (id.version != kHistorySchemaVersion) {
        return Failure(path,
                       "history version " + std::to_string(id.version) +
                           " is older: open it with a monitor once to migrate it",
                       false);
    }
    HistoryOpen out;
    out.db = std::move(db);
    return out;
}

}  // namespace veltora
