#include "visits/visit_tracker.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "visits/strength_value.h"

namespace veltora {
namespace {

// Wall time runs 1,000,000 ms ahead of the monotonic clock, so a mix-up of the two shows.
ClockReading At(std::int64_t ms) {
    return {ms, ms + 1'000'000};
}

// A script of one-letter steps: "r TAG MS STRENGTH" a report, "t MS" a tag tick, "l MS"
// link lost, "b MS" link back, "s" stop. Returns the events as "kind tag wall reports".
std::vector<std::string> RunScript(const std::vector<std::string>& steps, VisitOptions options = {},
                                   std::vector<std::int64_t> expected = {}) {
    VisitTracker tracker(options);
    if (!expected.empty()) tracker.SetExpected(expected, At(0));
    std::vector<PresenceEvent> events;
    for (const std::string& step : steps) {
        long long a = 0, b = 0;
        double s = 0;
        switch (step[0]) {
            case 'r':
                std::sscanf(step.c_str() + 2, "%lld %lld %lf", &a, &b, &s);
                tracker.Report(a, At(b), s, events);
                break;
            case 't':
                std::sscanf(step.c_str() + 2, "%lld", &a);
                tracker.Tick(At(a), events);
                break;
            case 'l':
                std::sscanf(step.c_str() + 2, "%lld", &a);
                tracker.LinkLost(At(a));
                break;
            case 'b':
                std::sscanf(step.c_str() + 2, "%lld", &a);
                tracker.LinkRestored(At(a));
                break;
            case 's':
                tracker.CloseAll(events);
                break;
        }
    }
    std::vector<std::string> out;
    const char* names[] = {"arrived", "departed", "missing"};
    for (const PresenceEvent& e : events) {
        std::string line = std::string(names[static_cast<int>(e.kind)]) + " " +
                           std::to_string(e.tag) + " " + std::to_string(e.wallMs - 1'000'000) +
                           " " + std::to_string(e.visit.reports);
        if (e.visit.unheard) line += " unheard";
        if (e.visit.end == VisitEnd::Stop) line += " stop";
        out.push_back(line);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> events;
    std::vector<std::int64_t> expected = {};
};

class VisitCases : public ::testing::TestWithParam<Case> {};

TEST_P(VisitCases, GiveTheEvents) {
    const Case& c = GetParam();
    EXPECT_EQ(RunScript(c.steps, {}, c.expected), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Script, VisitCases,
    ::testing::Values(
        Case{"first_report_arrives_once",
             {"r 7 1000 5", "r 7 2000 6", "t 2500"},
             {"arrived 7 1000 1"}},
        Case{"departs_after_the_away_time_at_its_last_report",
             {"r 7 1000 5", "r 7 5000 5", "t 35000", "t 35001"},
             {"arrived 7 1000 1", "departed 7 5000 2"}},
        Case{"a_report_within_the_away_time_keeps_the_visit",
             {"r 7 0 5", "t 29000", "r 7 29500 5", "t 59000", "t 59501"},
             {"arrived 7 0 1", "departed 7 29500 2"}},
        Case{"coming_back_after_departing_is_a_new_visit",
             {"r 7 0 5", "t 31000", "r 7 40000 5"},
             {"arrived 7 0 1", "departed 7 0 1", "arrived 7 40000 1"}},
        Case{"tags_depart_in_the_order_last_heard",
             {"r 1 0 5", "r 2 100 5", "r 1 200 5", "t 40000"},
             {"arrived 1 0 1", "arrived 2 100 1", "departed 2 100 1", "departed 1 200 2"}},
        Case{"an_outage_departs_nobody_and_marks_the_open_visits",
             {"r 7 0 5", "l 1000", "t 100000", "b 120000", "t 149000", "t 150001"},
             {"arrived 7 0 1", "departed 7 0 1 unheard"}},
        Case{"a_visit_begun_after_the_outage_is_not_marked",
             {"r 7 0 5", "l 1000", "b 2000", "r 8 3000 5", "t 40000"},
             {"arrived 7 0 1", "arrived 8 3000 1", "departed 7 0 1 unheard", "departed 8 3000 1"}},
        Case{
            "stop_closes_open_visits_at_their_last_report",
            {"r 7 0 5", "r 8 500 5", "r 7 900 5", "s"},
            {"arrived 7 0 1", "arrived 8 500 1", "departed 8 500 1 stop", "departed 7 900 2 stop"}},
        Case{"an_expected_tag_never_heard_goes_missing_once",
             {"t 600000", "t 600001", "t 900000"},
             {"missing 5 600001 0"},
             {5}},
        Case{"an_expected_tag_heard_again_may_go_missing_again",
             {"r 5 0 5", "t 31000", "t 600001", "r 5 700000 5", "t 1300001"},
             {"arrived 5 0 1", "departed 5 0 1", "missing 5 600001 1", "arrived 5 700000 1",
              "departed 5 700000 1", "missing 5 1300001 1"},
             {5}},
        Case{"an_unexpected_tag_never_goes_missing",
             {"r 6 0 5", "t 2000000"},
             {"arrived 6 0 1", "departed 6 0 1"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(VisitTracker, KeepsTheExactStrengthsAndHandsChangedVisitsOnce) {
    VisitTracker tracker;
    std::vector<PresenceEvent> events;
    tracker.Report(3, At(0), 2.5, events);
    tracker.Report(3, At(100), -1.25, events);
    tracker.Report(4, At(100), 7, events);
    std::vector<Visit> changed;
    tracker.TakeChanged(changed);
    ASSERT_EQ(changed.size(), 2U);
    const Visit& v = changed[0].tag == 3 ? changed[0] : changed[1];
    EXPECT_EQ(v.reports, 2);
    EXPECT_DOUBLE_EQ(v.strengthMin, -1.25);
    EXPECT_DOUBLE_EQ(v.strengthMax, 2.5);
    EXPECT_DOUBLE_EQ(v.StrengthMean(), 0.625);

    changed.clear();
    tracker.TakeChanged(changed);
    EXPECT_TRUE(changed.empty()) << "nothing changed since";

    // Growth may wait for a later call; a new visit never does.
    tracker.Report(4, At(200), 9, events);
    tracker.Report(5, At(200), 1, events);
    tracker.TakeChanged(changed, false);
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].tag, 5);
    changed.clear();
    // Tag 5 grows after it was handed out without growth: once each with the next growth.
    tracker.Report(5, At(250), 1, events);
    tracker.Report(5, At(300), 1, events);
    tracker.TakeChanged(changed, true);
    ASSERT_EQ(changed.size(), 2U);
    EXPECT_EQ(changed[0].tag, 4);
    EXPECT_EQ(changed[0].reports, 2);
    EXPECT_EQ(changed[1].tag, 5);
    EXPECT_EQ(changed[1].reports, 3);
    changed.clear();

    // Tag 3 leaves and comes back before the next call: its old visit ends before the new
    // one begins.
    tracker.Tick(At(30'301), events);
    tracker.Report(3, At(40'000), 1, events);
    tracker.TakeChanged(changed);
    ASSERT_EQ(changed.size(), 4U) << "tags 3, 4 and 5 ended, then tag 3 began";
    EXPECT_EQ(changed[0].tag, 3);
    EXPECT_EQ(changed[0].end, VisitEnd::Away);
    EXPECT_EQ(changed[0].arrivedMs, 1'000'000);
    EXPECT_EQ(changed[2].end, VisitEnd::Away);
    EXPECT_EQ(changed[3].tag, 3);
    EXPECT_EQ(changed[3].end, VisitEnd::Open);
    EXPECT_EQ(changed[3].arrivedMs, 1'040'000);
}

TEST(StrengthValue, ReadsTheReadersNotationExactlyWhateverTheLocale) {
    // A comma-decimal locale, when the machine has one, must change nothing.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const struct {
        const char* text;
        double value;
    } cases[] = {{"5", 5},       {" -3 ", -3}, {"+2.5", 2.5},
                 {"1e1", 10},    {".5", 0.5},  {"-0.125", -0.125},
                 {"1E-2", 0.01}, {"x", 0},     {"1e999", 1.7976931348623157e308}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(StrengthValue(c.text), c.value) << c.text;
    }
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace veltora
