// veltora-replay --history: the visits of a scripted reader on the replay clock, written
// to a real SQLite file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/history_file.h"
#include "tools/replay.h"

namespace veltora::replay {
namespace {

namespace fs = std::filesystem;
using testing::HistoryRows;
using testing::HistoryValue;

// `seconds` of tag reports, one every half second: "rx" of each tag, a buffer, a tag tick.
std::string Heard(const std::vector<int>& tags, int seconds, int strength) {
    std::string s;
    for (int k = 0; k < seconds * 2; ++k) {
        for (int tag : tags) {
            s += "rx RX: " + std::to_string(tag) + "," + std::to_string(k) + "," +
                 std::to_string(strength + k % 3) + ".5,0\\n\\r\n";
        }
        s += "buffer\ntags\nwait 0.5\n";
    }
    return s;
}

// Silence with the tag tick running: `seconds` of ticks.
std::string Quiet(int seconds) {
    std::string s;
    for (int k = 0; k < seconds * 2; ++k) s += "tags\nwait 0.5\n";
    return s;
}

class ReplayHistory : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = (fs::temp_directory_path() /
                  ("veltora-replay-history-" + std::to_string(::getpid()) + ".sqlite"))
                     .string();
        fs::remove(m_path);
    }
    void TearDown() override {
        for (const char* end : {"", "-wal", "-shm"}) fs::remove(m_path + end);
    }
    int Replay(const std::string& script) {
        std::ostringstream out, err;
        const int status =
            replay::Run(scenario::ScenarioSource::Memory(script), std::string(), m_path, out, err);
        m_err = err.str();
        return status;
    }
    std::string m_path;
    std::string m_err;
};

TEST_F(ReplayHistory, KeepsArrivalsDeparturesAfterTheAwayTimeAndAnOutageInTheMiddle) {
    // Tags 1 and 2 for 10 s, tag 1 for 5 s more; each departs 30 s after its last report.
    // Tag 1 comes back, the reader is pulled out for 60 s, and tag 1 is heard again after
    // it: one visit, marked, since the outage departs nobody however long it lasts.
    const std::string script = Heard({1, 2}, 10, 3) + Heard({1}, 5, 4) + Quiet(31) +
                               Heard({1}, 2, 2) + "# lost pulled out\n" + Quiet(60) + "# back\n" +
                               Heard({1}, 2, 5) + Quiet(40);
    ASSERT_EQ(Replay(script), 0) << m_err;

    // In half seconds from the first arrival: arrival, duration.
    const std::vector<std::string> visits = HistoryRows(
        m_path,
        "SELECT v.tag, (v.arrived_ms - s.t0) / 500, (v.departed_ms - v.arrived_ms) / 500, "
        "v.reports, v.strength_min, v.strength_max, v.unheard, v.ended, r.name "
        "FROM visits v JOIN readers r ON r.id = v.reader_id, "
        "(SELECT min(arrived_ms) AS t0 FROM visits) s ORDER BY v.arrived_ms, v.tag");
    EXPECT_EQ(visits, (std::vector<std::string>{"1|0|29|30|3.5|6.5|0|away|replay",
                                                "2|0|19|20|3.5|5.5|0|away|replay",
                                                "1|92|127|8|2.5|7.5|1|away|replay"}));
    EXPECT_EQ(HistoryValue(m_path, "SELECT count(*), sum(reports) FROM minutes"), "3|58");
    EXPECT_EQ(HistoryRows(m_path, "SELECT (ended_ms - began_ms) / 1000, reason FROM outages"),
              (std::vector<std::string>{"60|pulled out"}));
    // The replay clock's start (2026-01-01 00:00 local time) is the first arrival.
    EXPECT_EQ(HistoryValue(m_path,
                           "SELECT strftime('%Y-%m-%d %H:%M', min(arrived_ms) / 1000, "
                           "'unixepoch', 'localtime') FROM visits"),
              "2026-01-01 00:00");
}

TEST_F(ReplayHistory, AHistoryThatCannotBeWrittenIsSaidAfterTheScriptRan) {
    fs::create_directory(m_path);
    EXPECT_EQ(Replay(Heard({1}, 1, 3)), 1);
    EXPECT_NE(m_err.find("history off: " + m_path + ": is a folder"), std::string::npos) << m_err;
    fs::remove(m_path);
}

}  // namespace
}  // namespace veltora::replay
