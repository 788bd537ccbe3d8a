#pragma once
// Reading a history file back in tests, as any outside reader would: read-only, through
// SQL.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace veltora::testing {

// The rows `sql` gives on `path`, each its columns joined by "|" (NULL as "NULL"); one
// "error: ..." row when the file cannot be read.
inline std::vector<std::string> HistoryRows(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
        sqlite3_close(db);
        return rows;
    }
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int k = 0; k < sqlite3_column_count(stmt); ++k) {
            if (k > 0) row += "|";
            const unsigned char* text = sqlite3_column_text(stmt, k);
            row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

inline std::string HistoryValue(const std::string& path, const std::string& sql) {
    const std::vector<std::string> rows = HistoryRows(path, sql);
    return rows.empty() ? std::string() : rows.front();
}

}  // namespace veltora::testing
