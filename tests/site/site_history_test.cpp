#include "site/site_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "history/history_query.h"
#include "site/site_picture.h"
#include "tools/history/history_cli.h"

namespace veltora {
namespace {

// 2026-12-24T12:00:00Z: the site's wall clock starts here, its monotonic clock at 0.
constexpr std::int64_t kT0 = 1798113600000;

// Tag 12 heard second after second, as in the where-rule's tests: a digit is a heard of
// that many reports of the tag (0: a heard without it), '.' none. Readers speak in the
// order listed, 100 ms apart; the site ticks at 900 ms and hands over to the writer then.
using Readers = std::vector<std::pair<const char*, const char*>>;

std::string Heard(const char* reader, int reports, int strength) {
    std::string json = std::string("{\"v\":1,\"reader\":\"") + reader + "\",\"tags\":[";
    if (reports > 0)
        json += "{\"tag\":12,\"reports\":" + std::to_string(reports) +
                ",\"strength\":" + std::to_string(strength) + "}";
    return json + "]}";
}

// Plays `readers` through the picture into `history`; returns the seconds played.
std::size_t Play(SitePicture& site, SiteHistory& history, const Readers& readers,
                 std::size_t from = 0) {
    const auto take = [&] {
        const std::vector<SiteMove> moves = site.TakeMoves();
        history.Take(moves, site.TakeHeardAtWhere());
    };
    std::size_t seconds = 0;
    for (const auto& [name, pattern] : readers)
        seconds = std::max(seconds, std::string(pattern).size());
    for (std::size_t t = 0; t < seconds; ++t) {
        const auto base = static_cast<std::int64_t>((from + t) * 1000);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const std::string p = readers[i].second;
            if (t >= p.size() || p[t] == '.') continue;
            const std::int64_t ms = base + static_cast<std::int64_t>(100 * i);
            // Strength 10 * the reader's place + the reports: each stay's figures are its own.
            const int strength = 10 * static_cast<int>(i + 1) + (p[t] - '0');
            site.OnMessage(std::string("veltora/") + readers[i].first, SiteTopic::Heard,
                           Heard(readers[i].first, p[t] - '0', strength), {ms, kT0 + ms});
            take();
        }
        site.Tick({base + 900, kT0 + base + 900});
        take();
        history.HandOver(kT0 + base + 900);
    }
    return from + seconds;
}

class SiteHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltora-sitehist-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_settings.path = (m_folder / "history.sqlite").string();
        m_where.windowSeconds = 2;
        m_where.holdSeconds = 1;
        m_where.awayAfterSeconds = 3;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Every visit in the file as "reader arrived-departed ended reports min/max", times in
    // seconds from the start.
    std::vector<std::string> Visits() const {
        std::string error;
        std::optional<HistoryQuery> query = HistoryQuery::Open(m_settings.path, error);
        EXPECT_TRUE(query) << error;
        if (!query) return {};
        std::vector<std::string> out;
        for (const VisitRow& v : query->Visits({}).rows) {
            char line[160];
            std::snprintf(line, sizeof line, "%s %.1f-%.1f %s %lld %g/%g", v.reader.c_str(),
                          static_cast<double>(v.arrivedMs - kT0) / 1000.0,
                          static_cast<double>(v.lastMs - kT0) / 1000.0,
                          v.open ? "open" : v.ended.c_str(), static_cast<long long>(v.reports),
                          v.strengthMin, v.strengthMax);
            out.emplace_back(line);
        }
        return out;
    }

    std::filesystem::path m_folder;
    HistorySettings m_settings;
    WhereSettings m_where;
};

// A stay's reports are folded a minute at a time, one entry a strength: the minute's row is
// written once the minute is over (or the stay ends), with the figures of every report.
TEST_F(SiteHistoryTest, WritesAMinutesRowOnceItIsOverWithAllItsReports) {
    std::string pattern;
    for (int t = 0; t < 70; ++t) pattern += t % 2 == 0 ? '1' : '2';  // strengths 11 and 12
    SitePicture site(m_where);
    site.KeepHeardAtWhere(true);
    SiteHistory history(m_settings);
    const std::size_t end = Play(site, history, {{"hall", pattern.c_str()}});
    const auto minutes = [this] {
        std::string error;
        std::optional<HistoryQuery> query = HistoryQuery::Open(m_settings.path, error);
        EXPECT_TRUE(query) << error;
        std::vector<std::string> out;
        if (!query) return out;
        for (const MinuteRow& m : query->Strength(12, {}).rows) {
            char line[120];
            std::snprintf(line, sizeof line, "%lld %s %lld %g/%g/%.3f",
                          static_cast<long long>((m.minuteMs - kT0) / 60000), m.reader.c_str(),
                          static_cast<long long>(m.reports), m.strengthMin, m.strengthMax,
                          m.strengthMean);
            out.emplace_back(line);
        }
        return out;
    };
    history.Writer().Flush();
    // 30 heards of 1 report at 11 and 30 of 2 at 12 in the first minute; the second not over.
    EXPECT_EQ(minutes(), (std::vector<std::string>{"0 site:hall 90 11/12/11.667"}));
    history.Stop(kT0 + static_cast<std::int64_t>(end * 1000));
    EXPECT_EQ(minutes(), (std::vector<std::string>{"0 site:hall 90 11/12/11.667",
                                                   "1 site:hall 15 11/12/11.667"}));
}

struct StayCase {
    const char* name;
    Readers readers;
    std::vector<std::string> visits;  // as Visits() writes them, oldest arrival first
};

class SiteStaysTest : public SiteHistoryTest, public ::testing::WithParamInterface<StayCase> {};

TEST_P(SiteStaysTest, WritesAVisitPerStay) {
    const StayCase& c = GetParam();
    {
        SitePicture site(m_where);
        site.KeepHeardAtWhere(true);
        SiteHistory history(m_settings);
        const std::size_t end = Play(site, history, c.readers);
        history.Stop(kT0 + static_cast<std::int64_t>(end * 1000));
        EXPECT_EQ(history.Writer().Status().state, HistoryStatus::State::Finished)
            << history.Writer().Status().message;
    }
    EXPECT_EQ(Visits(), std::vector<std::string>(c.visits.begin(), c.visits.end()));

    // The per-minute figures hold the same reports, under the same names.
    std::string error;
    std::optional<HistoryQuery> query = HistoryQuery::Open(m_settings.path, error);
    ASSERT_TRUE(query) << error;
    std::map<std::string, std::int64_t> inStays, inMinutes;
    for (const VisitRow& v : query->Visits({}).rows) inStays[v.reader] += v.reports;
    for (const MinuteRow& m : query->Strength(12, {}).rows) inMinutes[m.reader] += m.reports;
    EXPECT_EQ(inMinutes, inStays);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SiteStaysTest,
    ::testing::Values(
        // At hall from its first heard; room leads once hall's reports leave the window (at
        // 5.1) and after the hold, at its heard of 6.1, the tag moves, the room's stay
        // starting that moment. Hall's stay holds only hall's reports, the room's only the
        // room's (from 6.1 on); the stop ends it at its last report.
        StayCase{"AMoveEndsOneStayAndStartsTheNext",
                 {{"hall", "3333000000"}, {"room", "0000222222"}},
                 {"site:hall 0.0-6.1 moved 12 13/13", "site:room 6.1-9.1 stop 8 22/22"}},
        // Last heard at 3.0; gone at the tick of 6.9 that finds it 3 s unheard: the stay
        // ends at its last report, ended away. Heard again, a new stay begins.
        StayCase{"GoneEndsTheStayAwayAndABackStartsAnother",
                 {{"hall", "1111000002"}},
                 {"site:hall 0.0-3.0 away 4 11/11", "site:hall 9.0-9.0 stop 2 12/12"}},
        // Heard by both, the room weaker: one stay at hall, none at the room.
        StayCase{"AWeakerReaderMakesNoStay",
                 {{"hall", "33333"}, {"room", "11111"}},
                 {"site:hall 0.0-4.0 stop 15 13/13"}}),
    [](const ::testing::TestParamInfo<StayCase>& p) { return std::string(p.param.name); });

// A site killed with stays open leaves them open; the next site on the file closes them
// (restart) at their last written report, and only its own, not a monitor's.
TEST_F(SiteHistoryTest, TheNextSiteClosesTheStaysAKilledOneLeftOpen) {
    {
        HistorySettings monitor = m_settings;
        monitor.reader = "hall/ttyUSB0";
        HistoryWriter writer(monitor);
        HistoryBatch batch;
        batch.wallMs = kT0;
        batch.visits.push_back({12, kT0, kT0, 1, 5, 5, 5, false, VisitEnd::Open});
        writer.Push(std::move(batch));
        EXPECT_EQ(writer.Flush().state, HistoryStatus::State::On);
    }
    {
        SitePicture site(m_where);
        site.KeepHeardAtWhere(true);
        SiteHistory history(m_settings);
        Play(site, history, {{"hall", "333333"}});
        EXPECT_EQ(history.Writer().Flush().state, HistoryStatus::State::On);
        // No Stop: as a kill leaves it. The open stay's growth is written every fifth
        // second: the file has it as it stood at 4.0.
    }
    {
        SiteHistory next(m_settings);
        next.HandOver(kT0 + 60'000);
        EXPECT_EQ(next.Writer().Flush().state, HistoryStatus::State::On);
    }
    EXPECT_EQ(Visits(), (std::vector<std::string>{"hall/ttyUSB0 0.0-0.0 open 1 5/5",
                                                  "site:hall 0.0-4.0 restart 15 13/13"}));
}

// With more open stays than a hand-over's share, each stay's growth is handed over once in
// a round of GrowthPeriod() hand-overs, no more than kGrowthPerHandOver a hand-over: the
// file has every open stay as it stood at most a round ago, and a stay that ends is
// written with its end at once, whichever share it is in.
TEST_F(SiteHistoryTest, SpreadsTheGrowthOfManyStaysOverARound) {
    constexpr std::size_t kStays = 6 * SiteHistory::kGrowthPerHandOver;  // a round of 6
    constexpr std::int64_t kGone = 4321;                                 // ends mid-round
    SiteHistory history(m_settings);
    std::vector<SiteMove> moves;
    for (std::size_t t = 0; t < kStays; ++t) {
        moves.push_back(
            {static_cast<std::int64_t>(t), "", t % 2 == 0 ? "hall" : "room", kT0, true});
    }
    history.Take(moves, {});
    history.HandOver(kT0);
    ASSERT_EQ(history.GrowthPeriod(), 6U);
    std::vector<SiteHeardAtWhere> heard(kStays);
    std::size_t grownMost = 0;
    std::int64_t now = kT0;
    for (int second = 1; second <= 9; ++second) {
        now = kT0 + second * 1000;
        for (std::size_t t = 0; t < kStays; ++t)
            heard[t] = {static_cast<std::int64_t>(t), t % 2 == 0 ? "hall" : "room", 1, 50, now, 0};
        moves.clear();
        if (second == 8) moves.push_back({kGone, "room", "", now, false});
        history.Take(moves, heard);
        history.HandOver(now);
        grownMost = std::max(grownMost, history.GrownLastHandOver());
    }
    EXPECT_EQ(history.Writer().Flush().state, HistoryStatus::State::On);
    EXPECT_EQ(grownMost, SiteHistory::kGrowthPerHandOver);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_settings.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    const auto row = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        std::vector<std::int64_t> out;
        if (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c)
                out.push_back(sqlite3_column_int64(s, c));
        }
        sqlite3_finalize(s);
        return out;
    };
    // After 9 hand-overs of a round of 6, the stalest was written at the 4th second, the
    // newest at the 9th; the others in between.
    EXPECT_EQ(
        row("SELECT count(*), min(last_ms), max(last_ms) FROM visits "
            "WHERE departed_ms IS NULL"),
        (std::vector<std::int64_t>{static_cast<std::int64_t>(kStays) - 1, kT0 + 4000, kT0 + 9000}));
    EXPECT_EQ(row("SELECT count(DISTINCT last_ms) FROM visits WHERE departed_ms IS NULL"),
              (std::vector<std::int64_t>{6}));
    const std::string gone =
        "SELECT departed_ms, reports FROM visits WHERE ended = 'away' AND tag = " +
        std::to_string(kGone);
    EXPECT_EQ(row(gone.c_str()), (std::vector<std::int64_t>{kT0 + 8000, 8}));
    sqlite3_close(db);
}

// veltora-history on the site's file answers where the tag was at a time.
TEST_F(SiteHistoryTest, PresentAtAnswersWhereTheTagWas) {
    {
        SitePicture site(m_where);
        site.KeepHeardAtWhere(true);
        SiteHistory history(m_settings);
        const std::size_t end =
            Play(site, history, {{"hall", "3333000000"}, {"room", "0000222222"}});
        history.Stop(kT0 + static_cast<std::int64_t>(end * 1000));
    }
    struct Ask {
        const char* at;
        const char* reader;  // empty: nobody there
    };
    for (const Ask& ask :
         {Ask{"2026-12-24T12:00:03Z", "site:hall"}, Ask{"2026-12-24T12:00:06Z", "site:hall"},
          Ask{"2026-12-24T12:00:08Z", "site:room"}, Ask{"2026-12-24T12:00:30Z", ""}}) {
        SCOPED_TRACE(ask.at);
        HistoryCliSystem system;
        system.nowMs = kT0 + 3'600'000;
        system.getEnv = [](const char*) -> const char* { return nullptr; };
        std::ostringstream out, err;
        const int status = RunHistoryCli(
            {"--history", m_settings.path, "--format", "csv", "present", "--at", ask.at}, out, err,
            system);
        if (*ask.reader == '\0') {
            EXPECT_EQ(status, kHistoryNothing) << err.str();
            continue;
        }
        EXPECT_EQ(status, kHistoryFound) << err.str();
        std::istringstream lines(out.str());
        std::string header, row, more;
        std::getline(lines, header);
        std::getline(lines, row);
        EXPECT_FALSE(std::getline(lines, more)) << out.str();
        EXPECT_EQ(row.rfind(std::string("12,,") + ask.reader + ",", 0), 0U) << out.str();
    }
}

}  // namespace
}  // namespace veltora
