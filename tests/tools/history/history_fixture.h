#pragma once
// A small known history for the query tests: two readers, four visits of two tags (one
// still open, one across an outage), three minutes of tag 12 and two outages, written
// with the history's own schema through the SQLite C API. Times are whole seconds of
// 2026-12-24 UTC, written in the SQL as text so that no code under test computes them.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/history_schema.h"

namespace veltora::testing {

// 2026-12-24T12:00:00Z, the tests' "now".
inline constexpr std::int64_t kHistoryNowMs = 1798113600000;

inline constexpr const char* kKnownHistory = R"sql(
INSERT INTO readers (id, name, first_ms, last_ms) VALUES
  (1, 'door/ttyUSB0', strftime('%s', '2026-12-24 08:00:00') * 1000, strftime('%s', '2026-12-24 11:59:59') * 1000),
  (2, 'hall/ttyUSB1', strftime('%s', '2026-12-24 08:00:00') * 1000, strftime('%s', '2026-12-24 11:59:59') * 1000);
INSERT INTO visits (reader_id, tag, arrived_ms, last_ms, departed_ms, reports, strength_min, strength_max, strength_mean, unheard, ended) VALUES
  (1, 12, strftime('%s', '2026-12-24 09:00:00') * 1000, strftime('%s', '2026-12-24 09:10:00') * 1000, strftime('%s', '2026-12-24 09:10:00') * 1000, 60, -71, -55, -63.25, 0, 'restart'),
  (1, 12, strftime('%s', '2026-12-24 10:00:00') * 1000, strftime('%s', '2026-12-24 10:05:00') * 1000, strftime('%s', '2026-12-24 10:05:00') * 1000, 300, -70, -50, -60, 0, 'away'),
  (1, 7, strftime('%s', '2026-12-24 10:02:00') * 1000, strftime('%s', '2026-12-24 10:03:30') * 1000, strftime('%s', '2026-12-24 10:03:30') * 1000, 90, -80, -75, -77.5, 1, 'away'),
  (2, 12, strftime('%s', '2026-12-24 11:00:00') * 1000, strftime('%s', '2026-12-24 11:30:00') * 1000, NULL, 1800, -66, -58, -62, 0, NULL);
INSERT INTO minutes (tag, minute_ms, reader_id, reports, strength_min, strength_max, strength_mean) VALUES
  (12, strftime('%s', '2026-12-24 10:00:00') * 1000, 1, 60, -70, -52, -61.5),
  (12, strftime('%s', '2026-12-24 10:01:00') * 1000, 1, 60, -65, -50, -58),
  (12, strftime('%s', '2026-12-24 11:00:00') * 1000, 2, 60, -66, -58, -62),
  (7, strftime('%s', '2026-12-24 10:02:00') * 1000, 1, 60, -80, -75, -77);
INSERT INTO outages (reader_id, began_ms, ended_ms, reason) VALUES
  (1, strftime('%s', '2026-12-24 10:02:30') * 1000, strftime('%s', '2026-12-24 10:03:00') * 1000, 'the reader is gone: No such device'),
  (2, strftime('%s', '2026-12-24 11:10:00') * 1000, NULL, 'read error, "EIO"');
)sql";

// A folder of its own, removed after the test.
class HistoryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltora-history-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_history = (m_folder / "history.sqlite").string();
        // Local time is UTC unless a test says otherwise, so that tables read the same
        // everywhere.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Makes the history with the schema, then runs `sql` on it.
    void MakeHistory(const char* sql) {
        HistoryOpen opened = OpenHistoryForWriting(m_history);
        ASSERT_TRUE(opened.error.empty()) << opened.error;
        ASSERT_EQ(ExecSql(opened.db.get(), sql), "");
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (m_folder / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path m_folder;
    std::string m_history;
};

}  // namespace veltora::testing
