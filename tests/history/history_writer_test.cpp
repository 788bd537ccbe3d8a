/*
 * Checks HistoryWriter by what it leaves behind in a SQLite file. The tests push batches of
 * reports, visits and outages, call Flush to have them written and learn the writer's state, or
 * Finish to end its work, and then read the rows back with queries of their own. The fixture gives
 * each test its own folder, so several writers can be run on one path, in turn or side by side, to
 * play monitors that restart or share a file. The failure tests put a lock, an unsuitable file or
 * a full disk in the way and check the status, the drop counts and the recovery. The flat map is
 * tested apart, with no file.
 */
#include "history/history_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_flat_map.h"
#include "history/history_schema.h"
#include "tests/support/history_file.h"
#include "tests/support/test_support.h"

namespace veltora {
namespace {

namespace fs = std::filesystem;
using testing::HistoryRows;
using testing::HistoryValue;
using testing::Slurp;

// The expected rows need this to be a whole minute: a report at kT0 + 100 must fall in the row
// whose minute_ms is kT0 itself, and one at kT0 + 60'000 in the next.
constexpr std::int64_t kT0 = testing::kWallStartMs;

// Holds the paths of one test's database and, for the tests that need it, a second connection that
// keeps the file locked.
class HistoryWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder, removed whole at the end.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // With the slash left in, the name would be read as a folder inside a folder rather than
        // as one name.
        std::replace(name.begin(), name.end(), '/', '-');
        m_dir = fs::temp_directory_path() /
                ("veltora-history-" + std::to_string(::getpid()) + "-" + name);
        // A process id can come round again, so a folder left by an earlier run that broke off is
        // cleared before use.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_path = (m_dir / "history.sqlite").string();
    }
    void TearDown() override {
        // The lock goes first, so that the connection is closed before its file is deleted. A test
        // that released it already loses nothing by this second call.
        ReleaseLock();
        fs::remove_all(m_dir);
    }

    // Makes the file on `s`, then holds it locked on a connection of its own, as another
    // monitor's long transaction would.
    void HoldLock(const HistorySettings& s) {
        { HistoryWriter(s).Finish(); }
        // The temporary writer above is already gone by now, so the exclusive transaction meets no
        // connection of its own making. The file has its schema too, which leaves the lock as the
        // one obstacle for the writer under test.
        sqlite3_open(m_path.c_str(), &m_holder);
        ASSERT_EQ(ExecSql(m_holder, "BEGIN EXCLUSIVE"), "");
    }
    void ReleaseLock() {
        // Tests that took no lock come through here from TearDown, as do those that released
        // theirs; the null set below makes the call repeatable.
        if (m_holder == nullptr) return;
        EXPECT_EQ(ExecSql(m_holder, "COMMIT"), "");
        sqlite3_close(m_holder);
        m_holder = nullptr;
    }

    // Writers made from these settings share m_path and differ by reader name alone. Using the
    // same name again plays the next monitor of that reader, while another name plays a second
    // monitor beside it.
    HistorySettings Settings(const std::string& reader = "host/ttyUSB0") const {
        HistorySettings s;
        s.path = m_path;
        s.reader = reader;
        return s;
    }

    fs::path m_dir;
    std::string m_path;
    // Owned by HoldLock and ReleaseLock; null whenever no lock is held.
    sqlite3* m_holder = nullptr;
};

// Makes a visit as the writer is handed it: running totals since the arrival, not the growth since
// the last hand-over. Passing the same tag and arrival again with larger numbers therefore brings
// the same row up to date.
Visit MakeVisit(std::int64_t tag, std::int64_t arrived, std::int64_t last, std::int64_t reports,
                VisitEnd end = VisitEnd::Open) {
    Visit v;
    v.tag = tag;
    v.arrivedMs = arrived;
    v.lastMs = last;
    v.reports = reports;
    v.strengthMin = 1.5;
    v.strengthMax = 4;
    // Keeps the mean at 2.5 whatever the number of reports, for example 7.5 / 3, so the visit rows
    // can be checked against one constant.
    v.strengthSum = 2.5 * static_cast<double>(reports);
    v.end = end;
    return v;
}

TEST_F(HistoryWriterTest, WritesVisitsMinutesAndOutagesAsTheSchemaSays) {
    {
        HistoryWriter writer(Settings());
        HistoryBatch second;
        second.wallMs = kT0 + 1000;
        // Two reports of tag 7 in one minute, one of tag 7 in the next, one of tag 9.
        second.reports = {
            {7, kT0 + 100, 2.5, 1, {}}, {7, kT0 + 200, -1.25, 1, {}}, {9, kT0 + 300, 3, 1, {}}};
        second.visits = {MakeVisit(7, kT0 + 100, kT0 + 200, 2),
                         MakeVisit(9, kT0 + 300, kT0 + 300, 1)};
        second.outages = {{true, kT0 + 500, "the reader went away"}};
        writer.Push(second);
        // Flush comes before the query because the row is read over another connection, which sees
        // only what has been committed.
        ASSERT_EQ(writer.Flush().state, HistoryStatus::State::On) << writer.Status().message;

        // The open visit is visible while it grows, then closes.
        EXPECT_EQ(HistoryValue(m_path, "SELECT departed_ms, ended FROM visits WHERE tag = 7"),
                  "NULL|NULL");
        HistoryBatch next;
        next.wallMs = kT0 + 61'000;
        next.reports = {{7, kT0 + 60'000, 8, 1, {}}};
        // The arrival is the same as before, so this updates tag 7's row to 3 reports instead of
        // adding a second one. Ending it as Away also fills departed_ms, with the time of the last
        // report.
        next.visits = {MakeVisit(7, kT0 + 100, kT0 + 60'000, 3, VisitEnd::Away)};
        // The false entry ends the outage begun at kT0 + 500. The row keeps the reason given at
        // the beginning, although the text here is empty.
        next.outages = {{false, kT0 + 900, ""}};
        writer.Push(next);
        writer.Finish();
    }
    EXPECT_EQ(HistoryValue(m_path, "PRAGMA user_version"), "1");
    EXPECT_EQ(HistoryValue(m_path, "PRAGMA application_id"), std::to_string(kHistoryApplicationId));
    EXPECT_EQ(HistoryValue(m_path, "PRAGMA journal_mode"), "wal");
    // In SQLite 2 means incremental: freed pages stay in the file until they are asked back, which
    // the size cap depends on to shrink it.
    EXPECT_EQ(HistoryValue(m_path, "PRAGMA auto_vacuum"), "2");
    // The reader's times come from the wallMs of the first and last batch, 1000 and 61'000 after
    // the start, not from the times of the reports within them.
    EXPECT_EQ(HistoryRows(m_path, "SELECT id, name, first_ms, last_ms FROM readers"),
              (std::vector<std::string>{"1|host/ttyUSB0|" + std::to_string(kT0 + 1000) + "|" +
                                        std::to_string(kT0 + 61'000)}));
    const std::string t0 = std::to_string(kT0);
    // Tag 7's first minute holds 2.5 and -1.25, so its mean is 1.25 / 2 = 0.625. The negative
    // value also shows that the minimum does not start from zero.
    EXPECT_EQ(HistoryRows(m_path, "SELECT tag, minute_ms - " + t0 +
                                      ", reader_id, reports, strength_min, strength_max, "
                                      "strength_mean FROM minutes ORDER BY tag, minute_ms"),
              (std::vector<std::string>{"7|0|1|2|-1.25|2.5|0.625", "7|60000|1|1|8.0|8.0|8.0",
                                        "9|0|1|1|3.0|3.0|3.0"}));
    // Strengths here are those of MakeVisit, not of the reports pushed beside it: the writer takes
    // a visit's totals as given. Tag 9's visit was never ended and so keeps NULL in both closing
    // columns.
    EXPECT_EQ(HistoryRows(m_path, "SELECT tag, arrived_ms - " + t0 + ", last_ms - " + t0 +
                                      ", departed_ms - " + t0 +
                                      ", reports, strength_min, strength_max, strength_mean, "
                                      "unheard, ended FROM visits ORDER BY tag"),
              (std::vector<std::string>{"7|100|60000|60000|3|1.5|4.0|2.5|0|away",
                                        "9|300|300|NULL|1|1.5|4.0|2.5|0|NULL"}));
    EXPECT_EQ(HistoryRows(m_path, "SELECT began_ms - " + t0 + ", ended_ms - " + t0 +
                                      ", reason FROM outages"),
              (std::vector<std::string>{"500|900|the reader went away"}));
    // Mode 0640: the owner writes, the group may read, and others get nothing.
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(HistoryWriterTest, TheNextMonitorOfAReaderClosesTheVisitsItLeftOpen) {
    {
        HistoryWriter killed(Settings());
        killed.Push({kT0, {}, {MakeVisit(7, kT0, kT0 + 400, 5)}, {}, {}});
        killed.Finish();  // no visit closed: as after a kill
    }
    {
        HistoryWriter other(Settings("host/ttyUSB1"));
        other.Push({kT0 + 500, {}, {MakeVisit(8, kT0, kT0 + 450, 2)}, {}, {}});
        other.Finish();
    }
    HistoryWriter next(Settings());
    // An empty batch is enough to bring the restart handling about, since the reader name alone
    // tells which open visits were left behind.
    next.Push({kT0 + 10'000, {}, {}, {}, {}});
    ASSERT_EQ(next.Flush().state, HistoryStatus::State::On);
    // Tag 7's departure is set to its last report, kT0 + 400, and not to the restart at kT0 +
    // 10'000, because nothing was heard in between. Hence the difference of 0.
    EXPECT_EQ(
        HistoryRows(m_path, "SELECT tag, departed_ms - last_ms, ended FROM visits ORDER BY tag"),
        (std::vector<std::string>{"7|0|restart", "8|NULL|NULL"}))
        << "the other reader's open visit is left alone";
}

// A writer makes a minute's row with a plain insert when it thinks the row new, and adds
// to it otherwise. Each case runs writers of one reader in turn, each handed seconds of
// reports of tag 7 ("second ms: report ms strength, ..."); every report must end up in its
// minute's row, whoever made the row first.
struct MinuteRowCase {
    const char* name;
    std::vector<std::vector<std::vector<std::int64_t>>> writers;  // {second, at, strength...}
    std::vector<std::string> rows;  // "minute|reports|min|max|mean" of tag 7
};

class MinuteRowsOfTag7 : public HistoryWriterTest,
                         public ::testing::WithParamInterface<MinuteRowCase> {};

// The writers run one after another on the same file, so a later one starts without what an
// earlier one knew about the rows and must find them in the database.
TEST_P(MinuteRowsOfTag7, HoldEveryReport) {
    for (const auto& seconds : GetParam().writers) {
        HistoryWriter writer(Settings());
        for (const auto& second : seconds) {
            HistoryBatch b{kT0 + second[0], {}, {}, {}, {}};
            // Times and strengths come in pairs after the first number. A second holding just its
            // own time, such as {721'000}, gives no report of tag 7 but still moves the writer on
            // through tag 8.
            for (std::size_t k = 1; k + 1 < second.size(); k += 2) {
                b.reports.push_back(
                    {7, kT0 + second[k], static_cast<double>(second[k + 1]), 1, {}});
            }
            // Another tag moves the writer's minutes on.
            b.reports.push_back({8, kT0 + second[0] - 1, 1, 1, {}});
            writer.Push(b);
            // Flushing after each second has it written before the next is pushed. Otherwise
            // seconds of one minute could be added up in memory and the row would never be added
            // to.
            ASSERT_EQ(writer.Flush().state, HistoryStatus::State::On) << writer.Status().message;
        }
        writer.Finish();  // closes nothing of the minutes: as after a kill
    }
    EXPECT_EQ(HistoryRows(m_path, "SELECT (minute_ms - " + std::to_string(kT0) +
                                      ") / 60000, reports, strength_min, strength_max, "
                                      "strength_mean FROM minutes WHERE tag = 7 ORDER BY 1"),
              GetParam().rows);
}

// In the first case minute 0 gets 2, 4 and 6, so 3 reports with mean 4. In the third, the first
// writer makes minute 2; the second begins back in minute 0 and then reaches the existing row,
// giving (2 + 4) / 2 = 3. In the last, tag 8 carries the writer on to minute 12 before a report at
// 60'700 returns to minute 1, which must add to the old row and not fail or replace it.
INSTANTIATE_TEST_SUITE_P(
    Writers, MinuteRowsOfTag7,
    ::testing::Values(
        MinuteRowCase{"one_writer_adds_the_later_seconds_of_a_minute",
                      {{{1000, 500, 2}, {2000, 1500, 4, 1600, 6}, {61'000, 60'500, 1}}},
                      {"0|3|2.0|6.0|4.0", "1|1|1.0|1.0|1.0"}},
        MinuteRowCase{"the_next_monitor_in_the_same_minute_adds_to_the_killed_ones_row",
                      {{{1000, 500, 2}}, {{3000, 2500, 4}}},
                      {"0|2|2.0|4.0|3.0"}},
        MinuteRowCase{"a_monitor_on_a_clock_behind_adds_to_the_rows_made_ahead",
                      {{{121'000, 120'500, 2}},
                       {{1000, 500, 1}, {121'000, 120'800, 4}, {181'000, 180'500, 6}}},
                      {"0|1|1.0|1.0|1.0", "2|2|2.0|4.0|3.0", "3|1|6.0|6.0|6.0"}},
        MinuteRowCase{"a_late_report_adds_to_a_minute_the_writer_forgot",
                      {{{61'000, 60'500, 2}, {721'000}, {722'000, 60'700, 4}}},
                      {"1|2|2.0|4.0|3.0"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HistoryWriterTest, TwoMonitorsShareOneFileEachWithItsReaderName) {
    HistoryWriter a(Settings("host/ttyUSB0"));
    HistoryWriter b(Settings("host/ttyUSB1"));
    // Twenty seconds stay within one minute, so each reader ends with a single row per tag and the
    // reports in it count the rounds.
    for (int s = 0; s < 20; ++s) {
        const std::int64_t now = kT0 + s * 1000;
        a.Push({now, {{1, now, 1, 1, {}}}, {MakeVisit(1, kT0, now, s + 1)}, {}, {}});
        b.Push({now,
                {{1, now, 2, 1, {}}, {2, now, 3, 1, {}}},
                {MakeVisit(2, kT0, now, s + 1)},
                {},
                {}});
        // Flushing only in rounds 0, 5, 10 and 15 leaves hand-overs of both writers pending
        // together in between. Those of the last four rounds are left to Finish.
        if (s % 5 == 0) {
            EXPECT_EQ(a.Flush().state, HistoryStatus::State::On) << a.Status().message;
            EXPECT_EQ(b.Flush().state, HistoryStatus::State::On) << b.Status().message;
        }
    }
    a.Finish();
    b.Finish();
    EXPECT_EQ(a.Status().droppedReports + b.Status().droppedReports, 0U);
    // Both readers hear tag 1, with strengths 1 and 2. Rows mixed up between readers would show as
    // 40 reports or a mean of 1.5.
    EXPECT_EQ(HistoryRows(m_path,
                          "SELECT r.name, m.tag, sum(m.reports), avg(m.strength_mean) "
                          "FROM minutes m JOIN readers r ON r.id = m.reader_id "
                          "GROUP BY r.name, m.tag ORDER BY r.name, m.tag"),
              (std::vector<std::string>{"host/ttyUSB0|1|20|1.0", "host/ttyUSB1|1|20|2.0",
                                        "host/ttyUSB1|2|20|3.0"}));
    EXPECT_EQ(HistoryRows(m_path,
                          "SELECT r.name, v.tag, v.reports FROM visits v JOIN readers r "
                          "ON r.id = v.reader_id ORDER BY r.name"),
              (std::vector<std::string>{"host/ttyUSB0|1|20", "host/ttyUSB1|2|20"}));
}

// Files that must be refused and left exactly as they were.
struct Refused {
    const char* name;
    void (*make)(const std::string& path);
    // A part of the status message that tells this refusal from the others; the test looks for the
    // path separately.
    const char* says;
};

// Starts from a genuine history and raises only its version, so that nothing but the number 2, one
// above the schema's own, can be the ground for refusal.
void MakeNewer(const std::string& path) {
    { HistoryWriter(HistorySettings{.path = path, .reader = "r", .ownedPrefix = {}}).Finish(); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ExecSql(db, "PRAGMA user_version = 2");
    sqlite3_close(db);
}
// A sound SQLite database with a table of its own: it opens without error, so it has to be
// recognised by its contents.
void MakeForeign(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ExecSql(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
    sqlite3_close(db);
}
void MakeText(const std::string& path) {
    std::ofstream(path) << "tag,name\n12,Front door\n";
}
// Builds a valid history large enough to have middle pages, then damages those. The header still
// passes as a history, so the damage must be found beyond it.
void MakeCorrupt(const std::string& path) {
    {
        HistoryWriter writer(HistorySettings{.path = path, .reader = "r", .ownedPrefix = {}});
        HistoryBatch batch{kT0, {}, {}, {}, {}};
        // Different tags in the same minute make 5000 separate rows; reports of one tag would have
        // been added up into a single row.
        for (int k = 0; k < 5000; ++k) batch.reports.push_back({k, kT0, 1, 1, {}});
        writer.Push(batch);
        writer.Finish();
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Moves everything into the main file and leaves WAL mode, so the junk cannot be made good
    // from a -wal file and no side files stand in the folder before the test.
    ExecSql(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
    // Garbage over the middle pages, the header left whole.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Covers bytes 12'288 to 45'055, which with pages of 4096 bytes are pages 4 to 11. Opening for
    // both input and output keeps the rest, where output alone would empty the file.
    f.seekp(3 * 4096);
    const std::string junk(8 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}
void MakeFolder(const std::string& path) {
    fs::create_directory(path);
}
void MakeFifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
}

class RefusedFiles : public HistoryWriterTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedFiles, AreLeftUntouchedAndSwitchTheHistoryOff) {
    const Refused& c = GetParam();
    c.make(m_path);
    // Only a regular file is read for the comparison: a folder has no bytes to read, and opening a
    // FIFO with nobody writing would hang the test.
    const bool regular = fs::is_regular_file(m_path);
    const std::string before = regular ? Slurp(m_path) : "";
    // Sorted, because directory_iterator gives the names in no fixed order and the two lists are
    // compared as they are.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> filesBefore = listing();

    HistoryWriter writer(Settings());
    writer.Push({kT0, {{1, kT0, 1, 1, {}}}, {}, {}, {}});
    // Flush returns once the refusal is known, so the Push below meets a writer that is already
    // off and must say that it kept nothing.
    const HistoryStatus status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::Off);
    EXPECT_NE(status.message.find(c.says), std::string::npos) << status.message;
    EXPECT_NE(status.message.find(m_path), std::string::npos) << status.message;
    EXPECT_FALSE(writer.Push({kT0 + 1000, {{1, kT0, 1, 1, {}}}, {}, {}, {}}))
        << "nothing kept once off";
    writer.Finish();
    if (regular) {
        EXPECT_EQ(Slurp(m_path), before) << "the file is untouched";
    }
    EXPECT_EQ(listing(), filesBefore) << "no -wal or -shm left beside it";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFiles,
    ::testing::Values(Refused{"newer_version", MakeNewer, "version 2 is newer"},
                      Refused{"another_programs_database", MakeForeign, "not a history"},
                      Refused{"not_sqlite_at_all", MakeText, "not a history"},
                      Refused{"corrupt", MakeCorrupt, "corrupt"},
                      Refused{"a_folder", MakeFolder, "is a folder"},
                      Refused{"a_fifo", MakeFifo, "is a FIFO"}),
    [](const auto& row) { return std::string(row.param.name); });

// At the final time, 6 days and 2 hours in, the limit for minutes lies at 4 days and 2 hours. Day
// 4's last minute is at 4 days and 1:59, so days 0 to 4 go and 2 * 120 rows stay. The limit for
// visits and outages lies at 1 day and 2 hours, which removes days 0 and 1 and leaves five of
// each.
TEST_F(HistoryWriterTest, RetentionDeletesOldRowsInSmallStepsOldestFirst) {
    HistorySettings s = Settings();
    s.keepMinutesMs = 2 * kDayMs;
    s.keepVisitsMs = 5 * kDayMs;
    s.pruneRows = 50;
    HistoryWriter writer(s);
    // 120 minutes of tag 1 on each of days 0..6; a closed visit and an outage each day.
    for (int day = 0; day < 7; ++day) {
        HistoryBatch b{kT0 + day * kDayMs, {}, {}, {}, {}};
        for (int m = 0; m < 120; ++m)
            b.reports.push_back({1, kT0 + day * kDayMs + m * 60'000, 1, 1, {}});
        b.visits.push_back(
            MakeVisit(1, kT0 + day * kDayMs, kT0 + day * kDayMs + 7'140'000, 120, VisitEnd::Away));
        b.outages = {{true, kT0 + day * kDayMs + 1, "gone"}, {false, kT0 + day * kDayMs + 2, ""}};
        writer.PushWaiting(b);
    }
    writer.Flush();
    // Each wake deletes at most 50 minutes: the step is small.
    const std::string count = "SELECT count(*) FROM minutes";
    EXPECT_GT(std::stoi(HistoryValue(m_path, count)), 2 * 120);
    const std::int64_t now = kT0 + 6 * kDayMs + 7'200'000;
    // Rows go in steps, so one wake is not enough: at 50 minutes a time the 600 expired ones need
    // 12 wakes, and 20 leave some to spare.
    for (int k = 0; k < 20; ++k) {
        writer.Push({now, {}, {}, {}, {}});
        writer.Flush();
    }
    const std::string cutMinutes = std::to_string(now - 2 * kDayMs);
    EXPECT_EQ(HistoryValue(m_path, "SELECT count(*) FROM minutes WHERE minute_ms < " + cutMinutes),
              "0");
    EXPECT_EQ(HistoryValue(m_path, count), "240") << "days 5 and 6 kept";
    EXPECT_EQ(HistoryValue(m_path, "SELECT count(*) FROM visits"), "5");
    EXPECT_EQ(HistoryValue(m_path, "SELECT count(*) FROM outages"), "5");
}

// The WAL's pages moved into the file itself, so that its size says what it holds.
void Checkpoint(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Another connection may be busy with the file for a moment. Waiting lets the checkpoint
    // finish, where otherwise it could give up and leave pages in the WAL.
    sqlite3_busy_timeout(db, 5000);
    ExecSql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

TEST_F(HistoryWriterTest, TheSizeCapDeletesTheOldestAndTheFileShrinks) {
    HistorySettings s = Settings();
    // Far longer than the two hours of data, so that age deletes no minutes and what goes later
    // goes because of the cap.
    s.keepMinutesMs = 1000 * kDayMs;
    {
        // Two hours of 200 tags without a cap: about 24,000 minute rows.
        HistoryWriter filler(s);
        for (int m = 0; m < 120; ++m) {
            HistoryBatch b{kT0 + m * 60'000, {}, {}, {}, {}};
            for (int tag = 0; tag < 200; ++tag)
                b.reports.push_back({tag, kT0 + m * 60'000, tag * 0.5, 1, {}});
            b.visits.push_back(
                MakeVisit(1000 + m, kT0 + m * 60'000, kT0 + m * 60'000, 1, VisitEnd::Away));
            filler.PushWaiting(b);
        }
    }
    Checkpoint(m_path);
    const std::uintmax_t full = fs::file_size(m_path);
    // Makes sure that the cap of 256 KiB really bites, and that half of the full size, the limit
    // checked at the end, lies above that cap.
    ASSERT_GT(full, 512U * 1024);

    s.maxBytes = 256 * 1024;
    s.pruneRows = 2000;
    HistoryWriter writer(s);
    // Forty wakes of up to 2000 rows could clear 80,000, well over the 24,000 there are, so the
    // writer stops because it is under the cap and not because the wakes ran out.
    for (int k = 0; k < 40; ++k) {
        writer.Push({kT0 + 7'200'000, {}, {}, {}, {}});
        writer.Flush();
    }
    // Free pages are subtracted because deleting rows only puts their pages on the free list; the
    // file's own size follows later.
    const std::string inUse =
        HistoryValue(m_path,
                     "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, "
                     "pragma_freelist_count, pragma_page_size");
    EXPECT_LE(std::stoll(inUse), 256 * 1024);
    const std::string t0 = std::to_string(kT0);
    EXPECT_EQ(HistoryValue(m_path, "SELECT max(minute_ms) - " + t0 + " FROM minutes"), "7140000")
        << "the newest minutes stay";
    EXPECT_GT(std::stoll(HistoryValue(m_path, "SELECT min(minute_ms) - " + t0 + " FROM minutes")),
              0)
        << "the oldest went first";
    EXPECT_EQ(HistoryValue(m_path, "SELECT count(*) FROM visits"), "120")
        << "visits go only once no minute is left";
    writer.Finish();
    // In WAL mode the main file is cut shorter only at a checkpoint, so its size is measured after
    // one.
    Checkpoint(m_path);
    EXPECT_LT(fs::file_size(m_path), full / 2) << "free pages were given back";
}

TEST_F(HistoryWriterTest, ALockedFileIsReportedRetriedAndWhatWaitedIsWritten) {
    HistorySettings s = Settings();
    // Keeps each try against the lock short; the test waits out this time at every failing Flush.
    s.busyTimeoutMs = 50;
    HoldLock(s);
    // A failed ASSERT inside HoldLock returns from that helper alone, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;

    HistoryWriter writer(s);
    writer.Push({kT0, {{1, kT0, 1, 1, {}}}, {MakeVisit(1, kT0, kT0, 1)}, {}, {}});
    HistoryStatus status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::Failing);
    EXPECT_NE(status.message.find("locked"), std::string::npos) << status.message;
    writer.Push(
        {kT0 + 1000, {{1, kT0 + 1000, 3, 1, {}}}, {MakeVisit(1, kT0, kT0 + 1000, 2)}, {}, {}});
    EXPECT_EQ(writer.Flush().state, HistoryStatus::State::Failing);

    ReleaseLock();
    // This batch brings no reports or visits, so the rows below can only come from what waited:
    // strengths 1 and 3 give 2 reports with mean 2.0, and the visit has its later count.
    writer.Push({kT0 + 2000, {}, {}, {}, {}});
    status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::On) << status.message;
    EXPECT_EQ(status.droppedReports, 0U);
    EXPECT_EQ(HistoryValue(m_path, "SELECT reports, strength_mean FROM minutes"), "2|2.0");
    EXPECT_EQ(HistoryValue(m_path, "SELECT reports FROM visits"), "2");
}

// What waits while the file is locked stays within the bounds: beyond them a hand-over's
// new visits and reports are dropped and counted, a visit already waiting is brought up to
// date, and after a failed try the oldest reports go.
TEST_F(HistoryWriterTest, WhatWaitsStaysWithinTheBoundsAndTheRestIsCounted) {
    HistorySettings s = Settings();
    s.busyTimeoutMs = 50;
    s.maxWaitingVisits = 3;
    s.maxWaitingReports = 5;
    HoldLock(s);
    if (HasFatalFailure()) return;

    HistoryWriter writer(s);
    // Gives n equal reports of tag 1. All the times used lie in one minute, so the sum at the end
    // counts the reports that got through.
    const auto reports = [](std::int64_t at, int n) {
        return std::vector<HistoryReport>(static_cast<std::size_t>(n), {1, at, 2, 1, {}});
    };
    // Four reports fit within the bound of 5 but four visits exceed 3. Push returns false when any
    // part of a hand-over was dropped, though the rest is kept.
    EXPECT_FALSE(writer.Push({kT0,
                              reports(kT0, 4),
                              {MakeVisit(1, kT0, kT0, 1), MakeVisit(2, kT0, kT0, 1),
                               MakeVisit(3, kT0, kT0, 1), MakeVisit(4, kT0, kT0, 1)},
                              {},
                              {}}));
    HistoryStatus status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::Failing);
    EXPECT_EQ(status.droppedVisits, 1U) << "tag 4's";
    // Waiting for the next hand-over (the writer is not woken): 2 reports, then 4 more, of
    // which one is beyond the bound.
    EXPECT_TRUE(writer.PushReports(reports(kT0 + 500, 2)));
    // The bound of 5 applies here to what was handed over since the last try: 2 + 4 is one too
    // many. Tags 1 and 2 are already waiting, so their newer states take no further room.
    EXPECT_FALSE(writer.Push(
        {kT0 + 1000,
         reports(kT0 + 1000, 4),
         {MakeVisit(1, kT0, kT0 + 1000, 2), MakeVisit(2, kT0, kT0 + 1000, 2, VisitEnd::Away)},
         {},
         {}}));
    status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::Failing);
    // 4 + 5 waited after the second try: the first 4 went.
    EXPECT_EQ(status.droppedReports, 1U + 4U);
    EXPECT_EQ(status.droppedVisits, 1U);

    ReleaseLock();
    writer.Push({kT0 + 2000, {}, {}, {}, {}});
    status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::On) << status.message;
    EXPECT_EQ(HistoryRows(m_path, "SELECT tag, reports, ended FROM visits ORDER BY tag"),
              (std::vector<std::string>{"1|2|NULL", "2|2|away", "3|1|NULL"}));
    // Ten reports were handed over, 4 + 2 + 4; five were counted as dropped and the other five are
    // here, so none is lost without being counted.
    EXPECT_EQ(HistoryValue(m_path, "SELECT sum(reports) FROM minutes"), "5");
}

// A tag's visit that ends and its next one, in one hand-over: the ended one is closed, the
// new one made, and the new one's growth goes to its own row (not to the closed one's).
TEST_F(HistoryWriterTest, AVisitEndingAndTheNextOfItsTagInOneHandOverKeepTheirRows) {
    HistoryWriter writer(Settings());
    writer.Push({kT0, {}, {MakeVisit(7, kT0, kT0, 1)}, {}, {}});
    // The tag alone cannot tell these two visits apart; the arrival does, kT0 for the first and
    // kT0 + 900 for the second.
    writer.Push(
        {kT0 + 1000,
         {},
         {MakeVisit(7, kT0, kT0 + 500, 2, VisitEnd::Away), MakeVisit(7, kT0 + 900, kT0 + 900, 1)},
         {},
         {}});
    ASSERT_EQ(writer.Flush().state, HistoryStatus::State::On);
    writer.Push({kT0 + 2000, {}, {MakeVisit(7, kT0 + 900, kT0 + 1900, 4)}, {}, {}});
    // Pushed with no Flush in between, so both states of the visit may be waiting at once. The
    // later one must win: 6 reports, not 4 and not their sum.
    writer.Push({kT0 + 3000, {}, {MakeVisit(7, kT0 + 900, kT0 + 2900, 6)}, {}, {}});
    ASSERT_EQ(writer.Flush().state, HistoryStatus::State::On);
    const std::string t0 = std::to_string(kT0);
    EXPECT_EQ(HistoryRows(m_path, "SELECT arrived_ms - " + t0 + ", last_ms - " + t0 +
                                      ", reports, ended FROM visits ORDER BY arrived_ms"),
              (std::vector<std::string>{"0|500|2|away", "900|2900|6|NULL"}));
}

// The flat table of the writer's row ids: every entry is found again after the table grew
// and after others were removed from the runs they shared (a removal shifts the ones behind
// it back). Keys of one word and of two (an entry of 24 bytes, whose place is not a power of
// two apart from the next).
struct TwoWordKey {
    std::int64_t reader = 0;
    std::int64_t tag = 0;
    bool operator==(const TwoWordKey&) const = default;
};
// Only seven hash values for 3000 keys, so entries pile up in runs of hundreds and nearly every
// lookup, growth and removal has to work through its neighbours.
struct WeakHash {  // long runs of one home
    std::uint64_t operator()(std::int64_t k) const noexcept {
        return static_cast<std::uint64_t>(k) % 7;
    }
    // Leaves the reader out, so two-word keys crowd as badly as plain ones and are told apart by
    // comparison alone.
    std::uint64_t operator()(const TwoWordKey& k) const noexcept { return (*this)(k.tag); }
};

template <typename Key>
void CheckFlatMap(Key (*key)(std::int64_t)) {
    // Starts with room for nothing, so that the very first Set already has to grow the table.
    FlatMap<Key, std::int64_t, WeakHash> map(0);
    constexpr std::int64_t kKeys = 3000;
    for (std::int64_t k = 1; k <= kKeys; ++k) map.Set(key(k), k * 10);
    // Setting a key that is there must replace its value. A second entry would show at the end as
    // a Size larger than the number found.
    map.Set(key(5), 55);
    for (std::int64_t k = 3; k <= kKeys; k += 3) EXPECT_TRUE(map.Erase(key(k)));
    EXPECT_FALSE(map.Erase(key(3)));
    // The predicate says what to keep: key 4 holds 40, so it stays and the call returns false.
    EXPECT_FALSE(map.EraseUnless(key(4), [](std::int64_t v) { return v == 40; })) << "kept";
    // Values are ten times the key, so this removes keys above 1500 that leave 1 when divided by
    // 3. Key 1501 holds 15'010, which leaves 10 when divided by 30, and goes; key 4 passes the
    // first test but is too small.
    map.EraseIf([](const Key&, std::int64_t v) { return v % 30 == 10 && v > kKeys * 5; });
    std::size_t found = 0;
    for (std::int64_t k = 1; k <= kKeys; ++k) {
        const std::int64_t* v = map.Find(key(k));
        // The same two removals worked out from the key. They leave 1500 of the 3000 entries: 1000
        // multiples of 3 went first and 500 others after them.
        const bool gone = k % 3 == 0 || (k % 3 == 1 && k > kKeys / 2);
        ASSERT_EQ(v == nullptr, gone) << k;
        if (v != nullptr) {
            EXPECT_EQ(*v, k == 5 ? 55 : k * 10) << k;
            ++found;
        }
    }
    EXPECT_EQ(map.Size(), found);
}

TEST(HistoryFlatMap, FindsEveryEntryAfterGrowingAndRemovals) {
    CheckFlatMap<std::int64_t>([](std::int64_t k) { return k; });
    CheckFlatMap<TwoWordKey>([](std::int64_t k) { return TwoWordKey{k % 5, k}; });
}

TEST_F(HistoryWriterTest, AFullDiskIsReportedDropsBeyondTheBoundAndRecovers) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path mnt = m_dir / "small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Made only once the mount has succeeded. It runs after the writer's destructor and before
    // TearDown, which could not delete a folder still mounted on; MNT_DETACH lets it work even if
    // a file is still open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};

    HistorySettings s = Settings();
    s.path = (mnt / "history.sqlite").string();
    s.maxWaitingReports = 5000;
    HistoryWriter writer(s);
    // Creates the file and its schema while there is room, so that the later failure comes from
    // writing rows and not from opening.
    writer.Push({kT0, {{1, kT0, 1, 1, {}}}, {}, {}, {}});
    ASSERT_EQ(writer.Flush().state, HistoryStatus::State::On);
    {
        // Fill the disk.
        std::ofstream filler(mnt / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    HistoryStatus status;
    std::int64_t now = kT0;
    // The files may still have a little room inside them, so the first batches can succeed. Moving
    // on a minute each time makes 2000 new rows per batch, which need new pages, where additions
    // to old rows would not.
    for (int k = 0; k < 20 && status.state != HistoryStatus::State::Failing; ++k) {
        now += 60'000;
        HistoryBatch b{now, {}, {}, {}, {}};
        for (int tag = 0; tag < 2000; ++tag) b.reports.push_back({tag, now, 1, 1, {}});
        writer.Push(b);
        status = writer.Flush();
    }
    ASSERT_EQ(status.state, HistoryStatus::State::Failing);
    EXPECT_NE(status.message.find("full"), std::string::npos) << status.message;
    // A single hand-over of 6000 exceeds the bound of 5000 by itself, so something is dropped
    // whatever was waiting before.
    writer.Push({now, std::vector<HistoryReport>(6000, {5, now, 1, 1, {}}), {}, {}, {}});
    status = writer.Flush();
    EXPECT_GT(status.droppedReports, 0U) << "beyond the bound, dropped and counted";

    fs::remove(mnt / "filler");
    writer.Push({now + 1000, {}, {}, {}, {}});
    status = writer.Flush();
    EXPECT_EQ(status.state, HistoryStatus::State::On) << status.message;
    writer.Finish();
    // Recovery must leave a sound database as well as a good status: the failed writes may not
    // have left half-written pages behind.
    EXPECT_EQ(HistoryValue(s.path, "PRAGMA quick_check"), "ok");
}

}  // namespace
}  // namespace veltora
