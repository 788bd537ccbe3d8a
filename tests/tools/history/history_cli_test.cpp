/*
 * Runs the history command line in-process against databases built from SQL and checks its exit
 * status, standard output and standard error. Parameterised cases feed query verbs, bad usage and
 * pruning through RunHistoryCli, with the clock, environment and terminal flag supplied by a
 * HistoryCliSystem so that results don't depend on the machine. Each such test builds its database
 * and arguments first, then runs the command, then inspects the streams or reopens the file with
 * SQLite. Other tests prune while a HistoryWriter is writing, start the real program through a
 * pipe, and call the path and time parsers directly.
 */
#include "tools/history/history_cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history_writer.h"
#include "tests/tools/history/history_fixture.h"

namespace veltora {
namespace {

using testing::kHistoryNowMs;
using testing::kKnownHistory;

// One query and its whole expected answer. Output is compared byte for byte, so a change to a
// column, a number format or the row order shows up here.
struct CliCase {
    // Becomes the gtest name through the lambda that ends the suite, so it has to be unique within
    // the suite and made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // after --history FILE --names FILE
    int status;
    std::string out;         // all of standard output
    std::string errPart;     // found in standard error; empty: standard error is empty
    // Decides the format when the case passes no --format: csv for false, an aligned table for
    // true.
    bool terminal = false;   // standard output is a terminal
    // A POSIX zone string, whose sign runs opposite to ISO offsets: CET-1 is one hour ahead of
    // UTC, so 10:02:30Z prints as 11:02:30 in the table.
    const char* tz = "UTC";  // the local zone
};

// Inside this namespace plain testing means veltora::testing, so gtest's own names need the
// leading colons. WithParamInterface adds GetParam to a fixture that already has its gtest base
// from HistoryFolder.
class HistoryCliTest : public testing::HistoryFolder,
                       public ::testing::WithParamInterface<CliCase> {};

// A pointer and not a std::string, so the cases wrap it in std::string before adding rows to it.
constexpr const char* kVisitHeader =
    "tag,name,reader,arrived,departed,duration_s,reports,strength_min,strength_max,"
    "strength_mean,unheard,ended\n";

// Sets the zone for the whole process, since the C library keeps one zone for all threads, then
// runs a single command. A case that depends on local time therefore has to state its zone instead
// of relying on what an earlier test left behind.
TEST_P(HistoryCliTest, AnswersFromAKnownHistory) {
    const CliCase& c = GetParam();
    MakeHistory(kKnownHistory);
    // Only tag 12 gets a name, so rows for tag 7 show the empty name column. The first line checks
    // that a # line in the names file does no harm.
    const std::string names = Write("tags.csv", "# names\n12,front door\n");
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The shared options stand before the verb, which the case's own arguments bring, so every
    // case also checks that options are accepted ahead of it.
    std::vector<std::string> args = {"--history", m_history, "--names", names};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HistoryCliSystem system;
    // A fixed now, 12:00Z on 2026-12-24, makes relative times exact: 2h means 10:00Z and 30m means
    // 11:30Z.
    system.nowMs = kHistoryNowMs;
    system.outIsTerminal = c.terminal;
    // An empty environment keeps variables of the machine running the test from changing the
    // answer.
    system.getEnv = [](const char*) -> const char* { return nullptr; };
    std::ostringstream out, err;
    EXPECT_EQ(RunHistoryCli(args, out, err, system), c.status) << err.str();
    EXPECT_EQ(out.str(), c.out);
    // An empty errPart demands silence, not merely the absence of a certain message; find with an
    // empty string would match anything.
    if (c.errPart.empty())
        EXPECT_EQ(err.str(), "");
    else
        EXPECT_NE(err.str().find(c.errPart), std::string::npos) << err.str();
}

// Several cases pin down boundaries. An open visit lasts until its last report: arrived 11:00,
// last heard 11:30, so 1800 s although now is 12:00. --until 11:01+01:00 is 10:01Z, which keeps
// the visit that arrived at 10:00 and left at 10:05 but drops the one from 10:02. --at 2h is
// exactly 10:00Z and still finds the visit arriving then. --since 10:00:30Z keeps the whole 10:00
// minute, while --until 11:00Z leaves out the 11:00 minute. An outage that has not ended counts
// for --since 30m though it began at 11:10.
INSTANTIATE_TEST_SUITE_P(
    Verbs, HistoryCliTest,
    ::testing::Values(
        CliCase{
            "LastOfEachTagAnyReaderCsvWhenPiped",
            {"last", "12", "7", "99"},
            0,
            "tag,name,last_heard,reader,strength_mean,arrived,here\n"
            "12,front door,2026-12-24T11:30:00.000Z,hall/ttyUSB1,-62,2026-12-24T11:00:00.000Z,yes\n"
            "7,,2026-12-24T10:03:30.000Z,door/ttyUSB0,-77.5,2026-12-24T10:02:00.000Z,no\n",
            ""},
        CliCase{"LastByNameAsJson",
                {"last", "front door", "--format", "json"},
                0,
                R"({"v":1,"query":"last","rows":[{"tag":12,"name":"front door",)"
                R"("last_heard":"2026-12-24T11:30:00.000Z","reader":"hall/ttyUSB1",)"
                R"("strength_mean":-62,"arrived":"2026-12-24T11:00:00.000Z","here":true}],)"
                R"("truncated":false})"
                "\n",
                ""},
        CliCase{"NeverHeardIsNothingFound",
                {"last", "99"},
                1,
                "tag,name,last_heard,reader,strength_mean,arrived,here\n",
                ""},
        CliCase{"VisitsOfATagSinceLeaveOutEarlierOnes",
                {"visits", "--tag", "12", "--since", "2026-12-24T09:30Z"},
                0,
                std::string(kVisitHeader) +
                    "12,front "
                    "door,door/"
                    "ttyUSB0,2026-12-24T10:00:00.000Z,2026-12-24T10:05:00.000Z,300,300,-70,-50,-60,"
                    "no,away\n"
                    "12,front "
                    "door,hall/ttyUSB1,2026-12-24T11:00:00.000Z,,1800,1800,-66,-58,-62,no,open\n",
                ""},
        CliCase{"VisitsOfAReaderUntil",
                {"visits", "--reader", "door/ttyUSB0", "--until", "2026-12-24 11:01+01:00"},
                0,
                std::string(kVisitHeader) + "12,front "
                                            "door,door/"
                                            "ttyUSB0,2026-12-24T09:00:00.000Z,2026-12-24T09:10:00."
                                            "000Z,600,60,-71,-55,-63.25,no,restart\n"
                                            "12,front "
                                            "door,door/"
                                            "ttyUSB0,2026-12-24T10:00:00.000Z,2026-12-24T10:05:00."
                                            "000Z,300,300,-70,-50,-60,no,away\n",
                ""},
        CliCase{"VisitsCutAtTheLimit",
                {"visits", "--limit", "1"},
                0,
                std::string(kVisitHeader) + "12,front "
                                            "door,door/"
                                            "ttyUSB0,2026-12-24T09:00:00.000Z,2026-12-24T09:10:00."
                                            "000Z,600,60,-71,-55,-63.25,no,restart\n",
                "more than 1 rows; the first 1 are shown"},
        CliCase{"NoVisitsInTableIsSaid",
                {"visits", "--tag", "99", "--format", "table"},
                1,
                "",
                "nothing found"},
        CliCase{"PresentAtAMomentDuringTheOutage",
                {"present", "--at", "2026-12-24T10:03:00Z"},
                0,
                std::string(kVisitHeader) + "7,,door/"
                                            "ttyUSB0,2026-12-24T10:02:00.000Z,2026-12-24T10:03:30."
                                            "000Z,90,90,-80,-75,-77.5,yes,away\n"
                                            "12,front "
                                            "door,door/"
                                            "ttyUSB0,2026-12-24T10:00:00.000Z,2026-12-24T10:05:00."
                                            "000Z,300,300,-70,-50,-60,no,away\n",
                ""},
        CliCase{"PresentNowIsTheOpenVisit",
                {"present"},
                0,
                std::string(kVisitHeader) +
                    "12,front "
                    "door,hall/ttyUSB1,2026-12-24T11:00:00.000Z,,1800,1800,-66,-58,-62,no,open\n",
                ""},
        CliCase{"PresentTwoHoursAgo",
                {"present", "--at", "2h"},
                0,
                std::string(kVisitHeader) + "12,front "
                                            "door,door/"
                                            "ttyUSB0,2026-12-24T10:00:00.000Z,2026-12-24T10:05:00."
                                            "000Z,300,300,-70,-50,-60,no,away\n",
                ""},
        CliCase{"StrengthSinceKeepsTheMinuteItFallsIn",
                {"strength", "12", "--since", "2026-12-24T10:00:30Z"},
                0,
                "minute,reader,reports,strength_min,strength_max,strength_mean\n"
                "2026-12-24T10:00:00.000Z,door/ttyUSB0,60,-70,-52,-61.5\n"
                "2026-12-24T10:01:00.000Z,door/ttyUSB0,60,-65,-50,-58\n"
                "2026-12-24T11:00:00.000Z,hall/ttyUSB1,60,-66,-58,-62\n",
                ""},
        CliCase{"StrengthUntilIsExclusive",
                {"strength", "front door", "--since", "2026-12-24T10:01Z", "--until",
                 "2026-12-24T11:00Z"},
                0,
                "minute,reader,reports,strength_min,strength_max,strength_mean\n"
                "2026-12-24T10:01:00.000Z,door/ttyUSB0,60,-65,-50,-58\n",
                ""},
        CliCase{"OutagesCsvQuotesTheReason",
                {"outages"},
                0,
                "reader,began,ended,duration_s,reason\n"
                "door/ttyUSB0,2026-12-24T10:02:30.000Z,2026-12-24T10:03:00.000Z,30,the reader is "
                "gone: No such device\n"
                "hall/ttyUSB1,2026-12-24T11:10:00.000Z,,,\"read error, \"\"EIO\"\"\"\n",
                ""},
        CliCase{"OutagesJsonStillOut",
                {"outages", "--since", "30m", "--format", "json"},
                0,
                R"({"v":1,"query":"outages","rows":[{"reader":"hall/ttyUSB1",)"
                R"("began":"2026-12-24T11:10:00.000Z","ended":null,"duration_s":null,)"
                R"("reason":"read error, \"EIO\""}],"truncated":false})"
                "\n",
                ""},
        CliCase{"TableOnATerminalInLocalTime",
                {"outages"},
                0,
                "reader        began                ended                duration_s  reason\n"
                "door/ttyUSB0  2026-12-24 11:02:30  2026-12-24 11:03:00          30  the reader is "
                "gone: No such device\n"
                "hall/ttyUSB1  2026-12-24 12:10:00                                   read error, "
                "\"EIO\"\n",
                "",
                true,
                "CET-1"}),
    [](const ::testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });

// A command line that has to be refused, with a piece of the message that tells the user why.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string errPart;
};

// A separate fixture class gives these cases their own parameter type, as a parameterised suite
// has just one.
class HistoryCliUsageTest : public testing::HistoryFolder,
                            public ::testing::WithParamInterface<UsageCase> {};

// Standard output has to stay empty on refusal, so that a script reading a pipe never takes part
// of an answer for a result.
TEST_P(HistoryCliUsageTest, RefusedWithStatusTwoBeforeReading) {
    const UsageCase& c = GetParam();
    // The history itself is good, so a refusal can only come from the arguments.
    MakeHistory(kKnownHistory);
    // No --names here, which lets a case pass its own; a case that passes --history again is the
    // second one and trips the given-twice check.
    std::vector<std::string> args = {"--history", m_history};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HistoryCliSystem system;
    system.nowMs = kHistoryNowMs;
    system.getEnv = [](const char*) -> const char* { return nullptr; };
    std::ostringstream out, err;
    // kHistoryUsage is the status for a bad command line, kept apart from the one for nothing
    // found so that scripts can tell a mistake from an empty answer.
    EXPECT_EQ(RunHistoryCli(args, out, err, system), kHistoryUsage);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.errPart), std::string::npos) << err.str();
}

// The repeated --since is written once as two words and once with an equals sign, so both
// spellings have to count as the same option. 2026-02-30 has a valid shape but no such day exists,
// and has to be refused rather than rolled over into March.
INSTANTIATE_TEST_SUITE_P(
    Bad, HistoryCliUsageTest,
    ::testing::Values(
        UsageCase{"NoVerb", {}, "no verb"}, UsageCase{"UnknownVerb", {"sing"}, "unknown verb sing"},
        UsageCase{"UnknownOption", {"--frobnicate", "visits"}, "unknown option --frobnicate"},
        UsageCase{
            "OptionOfAnotherVerb", {"visits", "--at", "now"}, "--at is not an option of visits"},
        UsageCase{"MissingValue", {"visits", "--tag"}, "--tag needs a value"},
        UsageCase{"TwiceGiven", {"visits", "--since", "1h", "--since=2h"}, "--since given twice"},
        UsageCase{"StrengthWithoutTag", {"strength"}, "strength needs one TAG"},
        UsageCase{"LastWithoutTag", {"last"}, "last needs at least one TAG"},
        UsageCase{"ArgumentToOutages", {"outages", "extra"}, "outages takes no argument extra"},
        UsageCase{"UnknownName", {"last", "nobody"}, "not a tag number or a known name: nobody"},
        UsageCase{"FractionalTag", {"last", "12.5"}, "not a tag number or a known name: 12.5"},
        UsageCase{"BadTime", {"visits", "--since", "yesterday"}, "--since: not a time: yesterday"},
        UsageCase{"BadDate", {"visits", "--until", "2026-02-30"}, "--until: not a time"},
        UsageCase{"BadFormat", {"visits", "--format", "xml"}, "--format is table, csv or json"},
        UsageCase{"ZeroLimit", {"visits", "--limit", "0"}, "--limit: not a number of rows"},
        UsageCase{"PruneTakesNoTimes", {"prune", "--since", "1d"}, "--since is not an option"},
        UsageCase{"PruneZeroDays",
                  {"prune", "--keep-minutes-days", "0"},
                  "--keep-minutes-days: not a number of days"},
        UsageCase{"PruneBadSize", {"prune", "--history-max", "lots"}, "--history-max: not a size"},
        UsageCase{"NamesFileMissing",
                  {"--names", "/nonexistent/tags.csv", "visits"},
                  "cannot read /nonexistent/tags.csv"},
        UsageCase{
            "HistoryGivenTwice", {"--history", "/etc/passwd", "visits"}, "--history given twice"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

// One prune run: how far the clock has moved on, which options are given, and how many rows of
// each kind have to go.
struct PruneCase {
    const char* name;
    std::vector<std::string> args;  // after --history FILE prune
    // Rows are aged by moving now forward instead of rewriting them, so the one known history
    // serves several ages.
    std::int64_t daysLater;         // "now" this many days after the known history's
    int status;
    // The first three columns of the csv row as text, without the comma that follows; the byte
    // counts after them vary and are checked apart.
    std::string deleted;    // minutes,visits,outages
    const char* more = "";  // SQL run on the known history first
};

// Adds a way to look into the database behind the command's back, so that the tests don't rest on
// the counts prune reports about itself.
class HistoryCliPruneTest : public testing::HistoryFolder,
                            public ::testing::WithParamInterface<PruneCase> {
protected:
    // Runs a query that yields one number over a connection of its own. The result stays -1 when
    // the file can't be opened, the SQL fails or there is no row, and no count can equal that, so
    // a failure here fails the caller's check.
    std::int64_t Count(const char* sql) {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        // Read-only, so that looking can neither create a missing file nor change the history
        // under test.
        if (sqlite3_open_v2(m_history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            // Also right when prepare failed: s is then null, and finalizing null does nothing.
            sqlite3_finalize(s);
        }
        // Outside the if on purpose: SQLite usually hands back a connection even when opening
        // fails, and it has to be closed too.
        sqlite3_close(db);
        return n;
    }
};

// Checks the reported counts first and then, through Count, what has to survive every prune.
TEST_P(HistoryCliPruneTest, DeletesWhatIsPastItsDaysOrTheCapAndLeavesTheRest) {
    const PruneCase& c = GetParam();
    // The extra SQL runs after the known rows in the same script, so it adds to them.
    MakeHistory((std::string(kKnownHistory) + c.more).c_str());
    // csv is asked for by name, since the lines below pick the row apart by its commas.
    std::vector<std::string> args = {"--history", m_history, "--format", "csv", "prune"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HistoryCliSystem system;
    // daysLater is 64 bits wide, which keeps the product from overflowing: 15 days are
    // 1'296'000'000 ms, and 25 would already pass the range of a 32-bit int.
    system.nowMs = kHistoryNowMs + c.daysLater * 86'400'000;
    system.getEnv = [](const char*) -> const char* { return nullptr; };
    std::ostringstream out, err;
    EXPECT_EQ(RunHistoryCli(args, out, err, system), c.status) << err.str();
    // Holds for the case that deletes nothing as well: its status says so, and in csv no message
    // goes with it.
    EXPECT_EQ(err.str(), "");

    std::istringstream lines(out.str());
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_EQ(header, "minutes,visits,outages,bytes_before,bytes_after");
    // rfind from position 0 asks whether the row starts with the text. The added comma ends the
    // last number, so an expected 4,3,2 does not accept 4,3,20.
    EXPECT_EQ(row.rfind(c.deleted + ",", 0), 0U) << row;
    long long before = 0, after = 0;
    // Reading begins at the comma right after the three counts. This one is an ASSERT because the
    // size checks below mean nothing unless both numbers were read.
    ASSERT_EQ(std::sscanf(row.c_str() + c.deleted.size(), ",%lld,%lld", &before, &after), 2) << row;
    EXPECT_GT(after, 0);
    // Equal sizes are allowed, as the case with nothing to delete has no reason to shrink the
    // file.
    EXPECT_LE(after, before);

    // What pruning must never touch: the readers, and the open visit stays open.
    EXPECT_EQ(Count("SELECT count(*) FROM readers"), 2);
    // The known history has one open visit, and it has to be there even after the cap case, which
    // removes all three closed ones.
    EXPECT_EQ(Count("SELECT count(*) FROM visits WHERE departed_ms IS NULL"), 1);
}

// The known history holds 4 minute rows, 3 closed visits and 2 outages. Fifteen days on, the
// default days drop the minutes only. With one day kept and the clock two days on, everything but
// the open visit is past its time: 4,3,2. A cap of 1 can't be met, so it shows what the cap may
// take: minutes and closed visits, never outages. The last case adds k from 0 to 1199, 1200
// minutes from 2026-11-01 on, 53 days old; only those go, and the 4 recent ones stay.
INSTANTIATE_TEST_SUITE_P(
    Prune, HistoryCliPruneTest,
    ::testing::Values(
        PruneCase{"NothingPastItsDaysIsNothing", {}, 0, 1, "0,0,0"},
        PruneCase{"MinutesPastTheirDaysGoTheVisitsStay", {}, 15, 0, "4,0,0"},
        PruneCase{"ShorterDaysTakeClosedVisitsAndOutages",
                  {"--keep-minutes-days", "1", "--keep-visits-days", "1"},
                  2,
                  0,
                  "4,3,2"},
        PruneCase{"OverTheCapTheMinutesGoFirstThenTheClosedVisits",
                  {"--history-max", "1"},
                  0,
                  0,
                  "4,3,0"},
        PruneCase{"MoreRowsThanAStepTakesAllGoInSteps",
                  {},
                  0,
                  0,
                  "1200,0,0",
                  "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 1199) "
                  "INSERT INTO minutes SELECT strftime('%s', '2026-11-01') * 1000 + k * 60000, "
                  "99, 1, 1, -70, -70, -70 FROM n;"}),
    [](const ::testing::TestParamInfo<PruneCase>& param) { return std::string(param.param.name); });

// Uses the fixture for Count alone; TEST_F sets no parameter, so GetParam must not be called in
// here.
TEST_F(HistoryCliPruneTest, PrunesWhileAMonitorWritesAndNeitherLosesAnything) {
    // Far more old rows than a step takes, so that the steps and the writer's seconds
    // interleave.
    MakeHistory(
        "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 49999) "
        "INSERT INTO minutes SELECT strftime('%s', '2026-10-01') * 1000 + (k / 50) * 60000, "
        "k % 50, 1, 1, -70, -70, -70 FROM n;");
    // k / 50 gives 1000 minutes and k % 50 gives tags 0 to 49, so all 50000 rows differ in minute
    // or tag. The writer's tag 77 lies outside that range and can be counted by itself.
    HistorySettings settings;
    settings.path = m_history;
    settings.reader = "gate/ttyUSB2";
    // Ten years of days, far longer than the age of the October rows, so each deletion is the
    // command's doing. The LL makes the product 64 bits wide; it would overflow an int.
    settings.keepMinutesMs = 3'650LL * 86'400'000;  // the monitor itself prunes nothing
    HistoryWriter writer(settings);
    HistoryCliSystem system;
    system.nowMs = kHistoryNowMs;
    system.getEnv = [](const char*) -> const char* { return nullptr; };
    std::ostringstream out, err;
    // A value the command doesn't return, so a thread that never stored its result is noticed.
    int status = -1;
    // The thread writes status, out and err by reference, so they have to outlive it and must not
    // be read until join has returned.
    std::thread prune([&] {
        status =
            RunHistoryCli({"--history", m_history, "--format", "csv", "prune"}, out, err, system);
    });
    // Forty reports one second apart, from 12:00:00 to 12:00:39, all fall within one minute.
    for (int s = 0; s < 40; ++s) {
        const std::int64_t now = kHistoryNowMs + s * 1000;
        writer.Push({now, {{77, now, -60, 1, {}}}, {}, {}, {}});
        // Flushing each second makes the writer compete with prune for the database, and anything
        // but On means it lost. An EXPECT and not an ASSERT: leaving the test early would destroy
        // a thread not yet joined, which ends the whole process.
        EXPECT_EQ(writer.Flush().state, HistoryStatus::State::On) << writer.Status().message;
    }
    prune.join();
    // The writer has to be done before the counts below, or they could miss its last seconds.
    writer.Finish();
    EXPECT_EQ(status, kHistoryFound) << err.str();
    EXPECT_EQ(out.str().rfind("minutes,visits,outages,bytes_before,bytes_after\n50000,0,0,", 0), 0U)
        << out.str();
    EXPECT_EQ(writer.Status().droppedReports, 0U);
    // One report per push, 40 pushes: a smaller sum would mean prune had made the writer lose
    // some.
    EXPECT_EQ(Count("SELECT sum(reports) FROM minutes WHERE tag = 77"), 40);
    // The 50000 old rows are gone, and the 40 reports share a single row for their minute.
    EXPECT_EQ(Count("SELECT count(*) FROM minutes"), 1);
}

// Cases about the file itself, each with its own setup, hence no parameter.
class HistoryCliFileTest : public testing::HistoryFolder {};

// A wrong path must not cost the user a file: the command has to name it, refuse it, and leave its
// content as it was.
TEST_F(HistoryCliFileTest, AFileThatIsNoHistoryIsRefusedAndLeftAlone) {
    const std::string notHistory = Write("notes.sqlite", "these are not the droids\n");
    HistoryCliSystem system;
    system.getEnv = [](const char*) -> const char* { return nullptr; };
    std::ostringstream out, err;
    EXPECT_EQ(RunHistoryCli({"--history", notHistory, "visits"}, out, err, system), kHistoryUsage);
    EXPECT_NE(err.str().find(notHistory), std::string::npos) << err.str();
    std::ifstream in(notHistory);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read and
    // compared.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "these are not the droids\n");
}

// With no --history the path comes from the environment. A history that doesn't exist yet counts
// as nothing found, not as bad usage, and the message says where it was looked for.
TEST_F(HistoryCliFileTest, NoHistoryYetAtTheUsualPlaceIsNothingFound) {
    const std::string state = (m_folder / "state").string();
    HistoryCliSystem system;
    // The lambda keeps its own copy of state, so the pointer it returns stays valid as long as the
    // stored function does.
    system.getEnv = [state](const char* name) -> const char* {
        return std::string(name) == "XDG_STATE_HOME" ? state.c_str() : nullptr;
    };
    std::ostringstream out, err;
    EXPECT_EQ(RunHistoryCli({"visits"}, out, err, system), kHistoryNothing);
    EXPECT_NE(err.str().find("no history yet at " + state + "/veltora/history.sqlite"),
              std::string::npos)
        << err.str();
}

// The program itself: piped, it writes csv, and its exit status tells found from nothing.
TEST_F(HistoryCliFileTest, TheProgramWritesCsvToAPipeAndSaysNothingFoundByItsStatus) {
    MakeHistory(kKnownHistory);
    const std::string names = Write("tags.csv", "12,front door\n");
    // Returns the program's exit status, or -1 if it couldn't be started or did not exit normally,
    // which no expected status matches.
    const auto run = [&](const std::string& verb, std::string& out) {
        // TZ is set for the child alone. The single quotes keep a path with spaces in one piece
        // for the shell, and verb stays unquoted so that it can hold several words.
        const std::string command = std::string("TZ=UTC '") + VELTORA_HISTORY_BIN +
                                    "' --history '" + m_history + "' --names '" + names + "' " +
                                    verb + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char buf[4096];
        out.clear();
        // Reads until fread returns 0, before pclose, so the program can't block on a full pipe
        // while it is being waited for.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(run("last 12", out), 0);
    EXPECT_EQ(
        out,
        "tag,name,last_heard,reader,strength_mean,arrived,here\n"
        "12,front door,2026-12-24T11:30:00.000Z,hall/ttyUSB1,-62,2026-12-24T11:00:00.000Z,yes\n");
    EXPECT_EQ(run("last 99", out), 1);
    // The query before left a header line in out; run clears it, so the empty string checked next
    // is this call's own output.
    EXPECT_EQ(run("last", out), 2);
    EXPECT_EQ(out, "");
}

// Checks the order in which the variables are tried. STATE_DIRECTORY is used as it stands, while
// the other two get a veltora folder added below them.
TEST(DefaultHistoryPath, ServiceThenStateHomeThenHome) {
    const auto env = [](std::map<std::string, std::string> vars) {
        auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
        return [shared](const char* name) -> const char* {
            const auto it = shared->find(name);
            return it == shared->end() ? nullptr : it->second.c_str();
        };
    };
    EXPECT_EQ(DefaultHistoryPath(env({{"STATE_DIRECTORY", "/var/lib/veltora"}, {"HOME", "/h"}})),
              "/var/lib/veltora/history.sqlite");
    EXPECT_EQ(DefaultHistoryPath(env({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})),
              "/s/veltora/history.sqlite");
    // A relative XDG_STATE_HOME is passed over in favour of HOME, as the path would otherwise
    // depend on the current folder.
    EXPECT_EQ(DefaultHistoryPath(env({{"XDG_STATE_HOME", "s"}, {"HOME", "/h"}})),
              "/h/.local/state/veltora/history.sqlite");
    // With no variable to go by, the answer is an empty path rather than one relative to the
    // current folder.
    EXPECT_EQ(DefaultHistoryPath(env({})), "");
}

// One piece of text, the zone it is read in, and the moment it has to mean.
struct TimeCase {
    const char* name;
    const char* text;
    const char* tz;
    // Milliseconds since 1970 in UTC; nullopt means the text has to be refused.
    std::optional<std::int64_t> ms;
};

class HistoryTimeTest : public ::testing::TestWithParam<TimeCase> {};

// The zone matters only where the text names none: under CET-1, 2026-12-24T11:00 is 10:00Z, but
// 10:00Z stays 10:00Z.
TEST_P(HistoryTimeTest, ReadsIsoAndRelativeTimes) {
    const TimeCase& c = GetParam();
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // Relative times count back from the fixed now, so 90s is 90'000 ms before it. The count of
    // 99999999999w would be about 6e19 ms, more than 64 bits hold, and has to give nullopt instead
    // of wrapping round to some other date.
    EXPECT_EQ(ParseHistoryTime(c.text, kHistoryNowMs), c.ms);
}

// 2026-12-24T10:00:00Z is 1798106400000, midnight 1798070400000 (python's datetime).
INSTANTIATE_TEST_SUITE_P(
    Times, HistoryTimeTest,
    ::testing::Values(TimeCase{"Now", "now", "UTC", kHistoryNowMs},
                      TimeCase{"HoursAgo", "2h", "UTC", kHistoryNowMs - 2 * 3'600'000},
                      TimeCase{"DaysAgo", "7d", "UTC", kHistoryNowMs - 7 * 86'400'000LL},
                      TimeCase{"WeeksMinutesSeconds", "1w", "UTC",
                               kHistoryNowMs - 7 * 86'400'000LL},
                      TimeCase{"SecondsAgo", "90s", "UTC", kHistoryNowMs - 90'000},
                      TimeCase{"DateOnlyIsLocalMidnight", "2026-12-24", "UTC", 1798070400000},
                      TimeCase{"Zulu", "2026-12-24T10:00Z", "CET-1", 1798106400000},
                      TimeCase{"SpaceAndSeconds", "2026-12-24 10:00:00Z", "UTC", 1798106400000},
                      TimeCase{"Milliseconds", "2026-12-24T14:30:05.25Z", "UTC", 1798122605250},
                      TimeCase{"OffsetWithColon", "2026-12-24T11:00+01:00", "UTC", 1798106400000},
                      TimeCase{"OffsetWithoutColon", "2026-12-24T05:00-0500", "UTC", 1798106400000},
                      TimeCase{"OffsetHoursOnly", "2026-12-24T11:00+01", "UTC", 1798106400000},
                      TimeCase{"LocalWithoutZone", "2026-12-24T11:00", "CET-1", 1798106400000},
                      TimeCase{"TimeOfDayIsTodayLocal", "13:00", "CET-1", kHistoryNowMs},
                      TimeCase{"TimeOfDayWithZone", "10:00:00Z", "CET-1", 1798106400000},
                      TimeCase{"TimeOfDayOutOfRange", "25:00", "UTC", std::nullopt},
                      TimeCase{"LeapDay", "2028-02-29T00:00Z", "UTC", 1835395200000},
                      TimeCase{"NotALeapYear", "2027-02-29", "UTC", std::nullopt},
                      TimeCase{"HourOutOfRange", "2026-12-24T24:00Z", "UTC", std::nullopt},
                      TimeCase{"UnknownUnit", "3y", "UTC", std::nullopt},
                      TimeCase{"NoCount", "h", "UTC", std::nullopt},
                      TimeCase{"TrailingText", "2026-12-24T10:00Zulu", "UTC", std::nullopt},
                      TimeCase{"FarTooLongAgo", "99999999999w", "UTC", std::nullopt}),
    [](const ::testing::TestParamInfo<TimeCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace veltora
