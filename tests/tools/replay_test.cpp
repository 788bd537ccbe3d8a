/*
 * Tests the replay code inside the test process, from its text escaping up to whole scripts.
 * Escape and Unescape are checked first, since scripts carry received bytes in that form and the
 * status text is printed in it. The other tests pass a script to replay::Run, catch both streams
 * in strings and compare the exit status, the printed events and, in one case, the log file. The
 * last suite takes its cases from the scenario folder, so a new pair of .scn and .out files is
 * tested without a code change.
 */
#include "tools/replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace veltora::replay {
namespace {

using veltora::testing::Slurp;

namespace fs = std::filesystem;

TEST(Replay, EscapesEveryByteOntoOneLine) {
    // The length of 11 is given because the text holds a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(Escape(std::string("a\\b\r\n\t\x7f\x00\xff ~", 11)),
              "a\\\\b\\r\\n\\t\\x7f\\x00\\xff ~");
    // \x takes exactly two hex digits of either case. The bad inputs below are a lone backslash,
    // an unknown letter, one digit too few, a digit that is not hex, and a backslash at the end.
    EXPECT_EQ(Unescape("RX: 1\\n\\r\\t\\\\\\x41\\xfF"), std::string("RX: 1\n\r\t\\A\xff"));
    for (const char* bad : {"\\", "\\q", "\\x4", "\\xg0", "ab\\"}) {
        EXPECT_FALSE(Unescape(bad).has_value()) << bad;
    }
}

TEST(Replay, EscapingRoundTripsRunsOfEveryLength) {
    // Escapes at both ends and next to each other, between plain runs of many lengths.
    EXPECT_EQ(Escape("\n\nab\\"), "\\n\\nab\\\\");
    EXPECT_EQ(Escape(std::string("\x00", 1)), "\\x00");
    std::string text;
    for (int i = 0; i < 256; ++i) {
        // Runs are 0 to 36 letters long. At multiples of 37 the run is empty, so two bytes meet
        // directly: 147 and 148, for instance, which both need escaping. The text starts with byte
        // 0 and ends with byte 255, so there is an escape at each end.
        text.append(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
        text += static_cast<char>(i);
    }
    const std::string escaped = Escape(text);
    EXPECT_TRUE(
        std::all_of(escaped.begin(), escaped.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    EXPECT_EQ(Unescape(escaped), text);
}

struct ErrorCase {
    const char* name;
    const char* script;
    // Empty means that no log file was given.
    const char* logPath;
    const char* printed;  // what stays printed before the error
    const char* lineNo;   // named in the message
};

class ReplayErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReplayErrors, ExitTwoNamingTheLine) {
    const ErrorCase& c = GetParam();
    std::ostringstream out, err;
    EXPECT_EQ(replay::Run(c.script, c.logPath, out, err), 2);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_NE(err.str().find(std::string("line ") + c.lineNo + ":"), std::string::npos)
        << err.str();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayErrors,
    ::testing::Values(
        // Without --log a "log on" stops the run before anything runs.
        ErrorCase{"LogOnWithoutLog", "rx RX: 1,1,1,1\\n\\r\nbuffer\nlog on\n", "", "", "3"},
        ErrorCase{"UnknownCommand", "rx RX: 1,1,1,1\\n\\r\nbuffer\nfrobnicate\nbuffer\n", "",
                  "data Packets: 1\\r\\nData: 0\\r\\nErrors: 0\n", "3"},
        ErrorCase{"BadEscape", "rx bad\\q\n", "", "", "1"},
        ErrorCase{"NegativeWait", "wait -1\n", "", "", "1"},
        ErrorCase{"WaitWithFourDecimals", "wait 1.2345\n", "", "", "1"},
        ErrorCase{"WaitEndingInAPoint", "wait 1.\n", "", "", "1"},
        ErrorCase{"RxWithoutText", "rx\n", "", "", "1"},
        ErrorCase{"RowsWithAnArgument", "\n# fine\nrows 2\n", "", "", "3"},
        // Times past a year would overflow; the run stops at that wait.
        ErrorCase{"WaitPastAYear", "rx RX: 1,1,1,1\\n\\r\nbuffer\nwait 9999999999\nbuffer\n", "",
                  "data Packets: 1\\r\\nData: 0\\r\\nErrors: 0\n", "3"},
        ErrorCase{"WaitsAddingUpPastAYear",
                  "wait 31536000\nrx RX: 1,1,1,1\\n\\r\nbuffer\nwait 0.001\nrows\n", "",
                  "data Packets: 1\\r\\nData: 0\\r\\nErrors: 0\n", "4"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Replay, CarriageReturnBelongsToTheRxTextOnly) {
    std::ostringstream out, err;
    // The raw carriage return after the rx text is kept and completes the \n\r that ends a report,
    // while the ones after `buffer` and `rows` are dropped as line ends.
    EXPECT_EQ(replay::Run("rx RX: 1,1,1,1\\n\r\nbuffer\r\nrows\r\n", "", out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "data Packets: 1\\r\\nData: 0\\r\\nErrors: 0\nrow 1 1 1 1 0 1\nrows 1\n");
}

TEST(Replay, LogFailureIsPrintedAndLoggingStops) {
    std::ostringstream out, err;
    EXPECT_EQ(
        replay::Run("log on\nrx RX: 1,1,1,1\\n\\r\nbuffer\nrx RX: 2,2,2,2\\n\\r\nbuffer\nrows\n",
                    "/nonexistent-dir/veltora.log", out, err),
        0);
    const std::string o = out.str();
    // One failure, two status lines, two rows and the row count make six lines; a second failure
    // would make seven.
    EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 6) << o;
    // The first tick: its failure, then its status text.
    EXPECT_EQ(o.rfind("failure Cannot write the packet log /nonexistent-dir/veltora.log", 0), 0U)
        << o;
    EXPECT_NE(o.find("\ndata Packets: 1\\r\\nData: 0\\r\\nErrors: 0\ndata Packets: 2"),
              std::string::npos)
        << o;
    EXPECT_EQ(o.find("failure"), o.rfind("failure")) << "reported once";
    EXPECT_NE(o.find("rows 2\n"), std::string::npos);
}

// A tick that brings more bytes than are held is read again from the scenario at its
// `buffer`: its reports are still taken at the buffer, after the wait and the "log on"
// between its rx lines, and a report cut between two lines is whole.
TEST(Replay, ATickLargerThanMemoryHoldsIsStillOneTick) {
    std::string reports;
    int count = 0;
    // Builds a little over 9 MiB of reports that cycle through tags 1 to 500, with the second
    // field going up by one each round, so no two reports are equal.
    for (; reports.size() < (9U << 20); ++count) {
        reports += "RX: " + std::to_string(count % 500 + 1) + "," + std::to_string(count / 500) +
                   ",-40,0\n\r";
    }
    const std::size_t cut = reports.size() / 3 + 5;  // inside a report
    std::string script;
    for (std::size_t at = 0; at < cut; at += 1000) {
        // The first third goes in as rx lines of 1000 bytes, with min shortening the last one so
        // that it stops exactly at the cut. The rest follows as a single rx line after the wait
        // and the "log on".
        script += "rx " + Escape(reports.substr(at, std::min<std::size_t>(1000, cut - at))) + "\n";
    }
    script += "wait 5\nlog on\nrx " + Escape(reports.substr(cut)) + "\nbuffer\nrows\n";

    const fs::path dir =
        fs::temp_directory_path() / ("veltora-big-tick-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "big.scn", std::ios::binary) << script;
    std::string error;
    const auto file = scenario::ScenarioSource::Open((dir / "big.scn").string(), true, error);
    ASSERT_TRUE(file) << error;
    const auto memory = scenario::ScenarioSource::Memory(script);
    // The same script runs from a file and from memory, and both have to give the same results.
    for (const scenario::ScenarioSource* source : {&*file, &memory}) {
        const fs::path log = dir / "log";
        // The log of the previous round is removed so that the newline count below covers this run
        // alone.
        fs::remove(log);
        std::ostringstream out, err;
        ASSERT_EQ(replay::Run(*source, log.string(), out, err), 0) << err.str();
        std::istringstream lines(out.str());
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "data Packets: " + std::to_string(count) + "\\r\\nData: 0\\r\\nErrors: 0");
        int rows = 0;
        // The loop stops at the first line that does not start with "row " and leaves it in
        // `line`; the space keeps "rows 500" from counting as a row, so it can be checked
        // afterwards.
        while (std::getline(lines, line) && line.starts_with("row ")) {
            ++rows;
            // "row TAG FRAME -40 0 AGE ...": heard at the buffer, after the wait.
            EXPECT_NE(line.find(" -40 0 0 "), std::string::npos) << line;
        }
        EXPECT_EQ(rows, 500);
        EXPECT_EQ(line, "rows 500");
        const std::string logged = Slurp(log);
        // Every report is in the log, even those whose rx lines came before "log on", because they
        // are taken only at `buffer`.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), count);
    }
    fs::remove_all(dir);
}

// Each tests/scenarios/NAME.scn runs to its end and prints exactly NAME.out.
class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, PrintsTheExpectedEvents) {
    const fs::path dir = VELTORA_SCENARIO_DIR;
    const std::string script = Slurp(dir / (GetParam() + ".scn"));
    std::ostringstream out, err;
    // The log path is empty, so a scenario in this folder that used "log on" would exit with 2.
    EXPECT_EQ(replay::Run(script, "", out, err), 0) << err.str();
    EXPECT_EQ(out.str(), Slurp(dir / (GetParam() + ".out")));
}

std::vector<std::string> ScenarioNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(VELTORA_SCENARIO_DIR)) {
        if (e.path().extension() == ".scn") names.push_back(e.path().stem().string());
    }
    // Directory order is unspecified, so sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// The file's stem becomes the test name, so scenario files may be named only with letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, Scenario, ::testing::ValuesIn(ScenarioNames()),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace veltora::replay
