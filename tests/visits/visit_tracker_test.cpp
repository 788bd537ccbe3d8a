/*
 * Checks how a VisitTracker turns reports, ticks and link changes into visits and presence events,
 * and how it hands out the visits that changed. Most of the behaviour is written as scripts:
 * RunScript plays the steps on one tracker and turns events and taken visits into lines of text,
 * which are compared with the expected list. The other tracker tests call it directly, to check
 * exact figures and thousands of tags, and the last test covers the parsing of strengths.
 * Monotonic time decides when a tag has left, while visits and events carry wall time, so the
 * helpers subtract the fixed offset that At adds.
 */
#include "visits/visit_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <clocale>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "visits/strength_value.h"

namespace veltora {
namespace {

// Wall time runs 1,000,000 ms ahead of the monotonic clock, so a mix-up of the two shows.
ClockReading At(std::int64_t ms) {
    return {ms, ms + 1'000'000};
}

// Writes a visit as "7 0-29500 2 away", with the wall offset taken off so that the times match
// those in the script.
std::string VisitLine(const Visit& v) {
    std::string line = std::to_string(v.tag) + " " + std::to_string(v.arrivedMs - 1'000'000) + "-" +
                       std::to_string(v.lastMs - 1'000'000) + " " + std::to_string(v.reports);
    // Indexed by the value of VisitEnd, so the words must stay in the enumerators' order, and a
    // new enumerator needs a word here.
    const char* ends[] = {"open", "away", "stop", "moved"};
    return line + " " + ends[static_cast<int>(v.end)] + (v.unheard ? " unheard" : "");
}

// A script of one-letter steps: "r TAG MS STRENGTH" a report, "t MS" a tag tick, "l MS"
// link lost, "b MS" link back, "s" stop, "c" the changed visits taken with growth, "w"
// without, "f" forgotten. Returns the events as "kind tag wall reports", and each visit taken as
// "take TAG ARRIVED-LAST REPORTS END", in the order they came.
std::vector<std::string> RunScript(const std::vector<std::string>& steps, VisitOptions options = {},
                                   std::vector<std::int64_t> expected = {}) {
    VisitTracker tracker(options);
    // The expected tags are set at time 0, before any step, so a tag never heard has its missing
    // time counted from 0.
    if (!expected.empty()) tracker.SetExpected(expected, At(0));
    std::vector<PresenceEvent> events;
    std::vector<std::string> out;
    // Indexed by the event's kind, in the enumerators' order, like the words in VisitLine.
    const char* names[] = {"arrived", "departed", "missing"};
    for (const std::string& step : steps) {
        long long a = 0, b = 0;
        double s = 0;
        std::vector<Visit> taken;
        // The first letter picks the call and the numbers start at index 2, after the letter and a
        // space. A step must not be empty, and a letter without a case does nothing.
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
            case 'c':
            case 'w':
                // 'c' asks for growth as well, 'w' only for visits that began or ended; growth
                // held back by 'w' comes out at a later 'c' unless an 'f' drops it.
                tracker.TakeChanged(taken, step[0] == 'c');
                break;
            case 'f':
                tracker.ForgetChanged();
                break;
        }
        for (const PresenceEvent& e : events) {
            // The time is the event's own wall time: a departure shows the tag's last report, not
            // the tick that noticed it, while a missing event shows the tick.
            std::string line = std::string(names[static_cast<int>(e.kind)]) + " " +
                               std::to_string(e.tag) + " " + std::to_string(e.wallMs - 1'000'000) +
                               " " + std::to_string(e.visit.reports);
            // In event lines "unheard" comes before "stop", the reverse of VisitLine, so one visit
            // reads "departed 1 0 1 unheard stop" and "take 1 0-0 1 stop unheard". A departure for
            // being away gets no word.
            if (e.visit.unheard) line += " unheard";
            if (e.visit.end == VisitEnd::Stop) line += " stop";
            out.push_back(line);
        }
        // The tracker adds to the vector it is given, so without this the events of earlier steps
        // would be written again after each step.
        events.clear();
        for (const Visit& v : taken) out.push_back("take " + VisitLine(v));
    }
    return out;
}

// One script with the lines it must give. `name` becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores; `expected` lists the tags that can go
// missing and is empty in most cases.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> events;
    std::vector<std::int64_t> expected = {};
};

class VisitCases : public ::testing::TestWithParam<Case> {};

TEST_P(VisitCases, GiveTheEvents) {
    const Case& c = GetParam();
    // The empty braces mean default options, so the limits seen in the scripts are the tracker's
    // defaults.
    EXPECT_EQ(RunScript(c.steps, {}, c.expected), c.events);
}

// Both limits must be passed, not just reached. A tag last heard at 5,000 is still there at 35,000
// and departs at 35,001; an expected tag goes missing at 600,001, not 600,000. After an outage the
// away time runs from the link's return: back at 120,000, the tag is kept at 149,000 and gone by
// 150,001. In the take cases a tag's ended visit always precedes its new one, and new tags
// arriving after departures must not disturb changes still waiting to be taken.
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
             {"arrived 6 0 1", "departed 6 0 1"}},
        // The changed visits as the history takes them.
        Case{"an_ended_visits_change_stands_for_its_tags_next_visit",
             {"r 1 0 5", "r 2 5 5", "c", "r 1 10 5", "r 2 20 5", "t 30015", "r 3 30016 5",
              "r 1 30017 5", "c"},
             {"arrived 1 0 1", "arrived 2 5 1", "take 1 0-0 1 open", "take 2 5-5 1 open",
              "departed 1 10 2", "arrived 3 30016 1", "arrived 1 30017 1", "take 1 0-10 2 away",
              "take 1 30017-30017 1 open", "take 2 5-20 2 open", "take 3 30016-30016 1 open"}},
        Case{"a_visit_taken_without_growth_that_ends_and_comes_back",
             {"r 1 0 5", "c", "r 1 10 5", "r 2 10 5", "w", "t 30011", "r 3 30012 5", "r 2 30013 5",
              "w", "c", "r 3 30020 5", "c"},
             {"arrived 1 0 1", "take 1 0-0 1 open", "arrived 2 10 1", "take 2 10-10 1 open",
              "departed 1 10 2", "departed 2 10 1", "arrived 3 30012 1", "arrived 2 30013 1",
              "take 1 0-10 2 away", "take 2 10-10 1 away", "take 3 30012-30012 1 open",
              "take 2 30013-30013 1 open", "take 3 30012-30020 2 open"}},
        Case{"the_slots_of_ended_visits_serve_new_tags_after_a_take",
             {"r 1 0 5", "r 2 0 5", "t 30001", "c", "r 3 40000 5", "r 4 40001 5", "r 3 40002 5",
              "t 70002", "t 70003", "c"},
             {"arrived 1 0 1", "arrived 2 0 1", "departed 1 0 1", "departed 2 0 1",
              "take 1 0-0 1 away", "take 2 0-0 1 away", "arrived 3 40000 1", "arrived 4 40001 1",
              "departed 4 40001 1", "departed 3 40002 2", "take 4 40001-40001 1 away",
              "take 3 40000-40002 2 away"}},
        Case{"forgotten_changes_are_not_taken_and_their_slots_serve_again",
             {"r 1 0 5", "r 2 0 5", "t 30001", "r 1 30002 5", "f", "w", "c", "r 3 30003 5",
              "r 1 30004 6", "c"},
             {"arrived 1 0 1", "arrived 2 0 1", "departed 1 0 1", "departed 2 0 1",
              "arrived 1 30002 1", "arrived 3 30003 1", "take 3 30003-30003 1 open",
              "take 1 30002-30004 2 open"}},
        Case{"stop_then_the_same_tags_again",
             {"r 1 0 5", "r 2 0 5", "l 50", "b 60", "c", "s", "r 2 100 5", "c", "t 30101"},
             {"arrived 1 0 1", "arrived 2 0 1", "take 1 0-0 1 open unheard",
              "take 2 0-0 1 open unheard", "departed 1 0 1 unheard stop",
              "departed 2 0 1 unheard stop", "arrived 2 100 1", "take 1 0-0 1 stop unheard",
              "take 2 0-0 1 stop unheard", "take 2 100-100 1 open", "departed 2 100 1"}}),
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
    // The order of these two is not relied on, so tag 3 is looked up by its number.
    const Visit& v = changed[0].tag == 3 ? changed[0] : changed[1];
    EXPECT_EQ(v.reports, 2);
    EXPECT_DOUBLE_EQ(v.strengthMin, -1.25);
    EXPECT_DOUBLE_EQ(v.strengthMax, 2.5);
    // The sum is 2.5 - 1.25 = 1.25 over two reports, a mean of 0.625; all these values are exact
    // in binary.
    EXPECT_DOUBLE_EQ(v.StrengthMean(), 0.625);

    changed.clear();
    tracker.TakeChanged(changed);
    EXPECT_TRUE(changed.empty()) << "nothing changed since";

    // Growth may wait for a later call; a new visit never does.
    tracker.Report(4, At(200), 9, events);
    // Tag 5 is new while tag 4 has only grown, so the call without growth returns tag 5 alone and
    // tag 4 stays pending.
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
    // Three reports, one before the earlier take and two after, yet a single entry: a changed
    // visit is handed out in its latest state, not once per report.
    EXPECT_EQ(changed[1].reports, 3);
    changed.clear();

    // Tag 3 leaves and comes back before the next call: its old visit ends before the new
    // one begins.
    tracker.Tick(At(30'301), events);
    tracker.Report(3, At(40'000), 1, events);
    tracker.TakeChanged(changed);
    // The tick at 30,301 comes 30,001 ms after tag 5's last report at 300, and later still after
    // those of tags 3 and 4, so one tick ends all three. They come in the order last heard,
    // followed by the new visit of tag 3.
    ASSERT_EQ(changed.size(), 4U) << "tags 3, 4 and 5 ended, then tag 3 began";
    EXPECT_EQ(changed[0].tag, 3);
    EXPECT_EQ(changed[0].end, VisitEnd::Away);
    EXPECT_EQ(changed[0].arrivedMs, 1'000'000);
    EXPECT_EQ(changed[2].end, VisitEnd::Away);
    EXPECT_EQ(changed[3].tag, 3);
    EXPECT_EQ(changed[3].end, VisitEnd::Open);
    // The new visit has its own arrival, 40,000 plus the wall offset, and takes nothing over from
    // the ended one.
    EXPECT_EQ(changed[3].arrivedMs, 1'040'000);
}

// Thousands of tags, spread over the whole range of IDs and reported in a scrambled order,
// some of them twice: every one is found, and they depart in the order last heard, through
// many growths of the tracker's storage and index and the departures that shift it.
TEST(VisitTracker, ManyTagsDepartInTheOrderLastHeard) {
    constexpr int kTags = 5000;
    VisitTracker tracker;
    std::vector<PresenceEvent> events;
    std::vector<std::int64_t> heard;  // the tags in the order of their last report
    // 10007 is prime and does not divide 7919, so the products differ for every k below 10007.
    // Shifting by 40 leaves the low 40 bits zero in every ID, which is hard on an index that looks
    // at low bits only, and taking off 2^62 makes every third ID negative.
    const auto tagOf = [](int k) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(k) * 7919 % 10007) << 40) -
               (k % 3 == 0 ? std::int64_t{1} << 62 : 0);
    };
    for (int k = 0; k < kTags; ++k) {
        tracker.Report(tagOf(k), At(k), 1, events);
        heard.push_back(tagOf(k));
    }
    // Every third tag, from 4999 down to 1, reports again at 10,000 - k, so the times rise from
    // 5,001 to 9,999 while the tags run backwards.
    for (int k = kTags - 1; k >= 0; k -= 3) {
        tracker.Report(tagOf(k), At(2 * kTags - k), 2, events);
        // `heard` is the model of the order: a second report takes the tag out of its place and
        // puts it at the end.
        std::erase(heard, tagOf(k));
        heard.push_back(tagOf(k));
    }
    ASSERT_EQ(tracker.OpenVisits(), static_cast<std::size_t>(kTags));
    for (int k = 0; k < kTags; ++k) {
        const auto v = tracker.Find(tagOf(k));
        ASSERT_TRUE(v) << k;
        EXPECT_EQ(v->reports, k % 3 == (kTags - 1) % 3 ? 2 : 1) << k;
    }
    // Its low 40 bits are not zero, so it cannot be one of the generated IDs.
    EXPECT_FALSE(tracker.Find(12345));
    events.clear();
    // Steps of 97 ms end the visits in batches, with lookups between them. The last tick is at
    // 40,088, past the 39,999 at which the last tag reaches the away time.
    for (std::int64_t now = 30'000; now <= 30'100 + 2 * kTags; now += 97) {
        tracker.Tick(At(now), events);
        // The departures moved entries of the index; those still open are all found.
        for (std::size_t i = events.size(); i < heard.size(); ++i) {
            // `events` is not cleared between ticks, so its size is the number of tags gone and
            // `heard` from that index on must still be open.
            ASSERT_TRUE(tracker.Find(heard[i])) << i;
        }
    }
    ASSERT_EQ(events.size(), heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        ASSERT_EQ(events[i].tag, heard[i]) << i;
        ASSERT_FALSE(tracker.Find(heard[i])) << i;
    }
    EXPECT_EQ(tracker.OpenVisits(), 0U);
}

// However the strengths and times go, a visit gives back exactly the doubles and times
// its reports make, open and ended.
TEST(VisitTracker, KeepsEveryFigureExactly) {
    constexpr std::int64_t kDay = 86'400'000;
    // The values lie around the limits of narrower types. 32767 and -32768 are the ends of 16
    // bits; 70,000 times 32767 is 2,293,690,000, above the signed 32-bit maximum of 2,147,483,647,
    // as are thirty days in milliseconds. In the case with whole ends, min and max are 1 and 3 but
    // the sum is 6.5.
    const struct {
        const char* name;
        std::vector<std::pair<std::int64_t, double>> reports;  // (ms, strength)
        int repeat = 1;
    } cases[] = {
        {"whole", {{0, 5}, {10, -7}, {20, 0}}},
        {"fractions", {{0, 2.5}, {10, -1.25}, {20, 0.1}, {30, 0.2}}},
        {"a_fraction_between_whole_ends", {{0, 1}, {10, 3}, {20, 2.5}}},
        {"negative_zero_first", {{0, -0.0}, {10, 0.0}}},
        {"negative_zero_after", {{0, 0.0}, {10, -0.0}}},
        {"past_16_bits", {{0, 32767}, {10, 32768}, {20, -32768}, {30, -32769}}},
        {"huge", {{0, 1e300}, {10, -1.7976931348623157e308}}},
        {"a_sum_past_32_bits", {{0, 32767}}, 70'000},
        {"a_visit_of_thirty_days", {{0, 1}, {30 * kDay, 1}}},
        {"the_wall_clock_set_back_a_year", {{0, 1}, {-365 * kDay, 1}, {10, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The away time of 40 days keeps the visit open through all reports of a case, as the
        // monotonic clock moves only 1 ms for each.
        VisitTracker tracker({40 * kDay, 600'000});
        std::vector<PresenceEvent> events;
        Visit want;
        want.tag = 9;
        int n = 0;
        for (int r = 0; r < c.repeat; ++r) {
            for (const auto& [ms, strength] : c.reports) {
                // The monotonic clock runs on whatever the wall clock does.
                tracker.Report(9, {n++, 1'000'000 + ms}, strength, events);
                want.arrivedMs = want.reports == 0 ? 1'000'000 + ms : want.arrivedMs;
                // The first report sets both ends. On a tie std::min and std::max return their
                // first argument, so the earlier value stays: -0.0 followed by 0.0 keeps -0.0, and
                // the tracker has to do the same.
                want.strengthMin =
                    want.reports == 0 ? strength : std::min(want.strengthMin, strength);
                want.strengthMax =
                    want.reports == 0 ? strength : std::max(want.strengthMax, strength);
                want.strengthSum += strength;
                // The last time is that of the latest report, not the greatest time seen, so it
                // may lie before the arrival when the wall clock is set back.
                want.lastMs = 1'000'000 + ms;
                want.reports += 1;
            }
        }
        // Compares everything but the end, which differs between the visit while open and after it
        // departed.
        const auto same = [&](const Visit& v) {
            EXPECT_EQ(v.arrivedMs, want.arrivedMs);
            EXPECT_EQ(v.lastMs, want.lastMs);
            EXPECT_EQ(v.reports, want.reports);
            // Bit for bit: -0.0 and 0.0 compare equal.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.strengthMin),
                      std::bit_cast<std::uint64_t>(want.strengthMin));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.strengthMax),
                      std::bit_cast<std::uint64_t>(want.strengthMax));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.strengthSum),
                      std::bit_cast<std::uint64_t>(want.strengthSum));
        };
        // The same figures are read in three ways: by Find, from the changed visits, and from the
        // departure event.
        const auto open = tracker.Find(9);
        ASSERT_TRUE(open);
        same(*open);
        std::vector<Visit> changed;
        tracker.TakeChanged(changed);
        ASSERT_EQ(changed.size(), 1U);
        same(changed[0]);
        events.clear();
        // The last report was at monotonic n - 1, so this tick is 2 ms past the away time. Its
        // wall time of 0 must leave no trace in the visit.
        tracker.Tick({n + 40 * kDay + 1, 0}, events);
        ASSERT_EQ(events.size(), 1U);
        same(events[0].visit);
    }
}

TEST(StrengthValue, ReadsTheReadersNotationExactlyWhateverTheLocale) {
    // A comma-decimal locale, when the machine has one, must change nothing.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // Spaces around the number and a plus sign are accepted, text that is no number gives 0, and a
    // number too large for a double gives the largest finite one, not infinity.
    const struct {
        const char* text;
        double value;
    } cases[] = {{"5", 5},       {" -3 ", -3}, {"+2.5", 2.5},
                 {"1e1", 10},    {".5", 0.5},  {"-0.125", -0.125},
                 {"1E-2", 0.01}, {"x", 0},     {"1e999", 1.7976931348623157e308}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(StrengthValue(c.text), c.value) << c.text;
    }
    // The locale belongs to the whole process, so it is put back for whatever runs after this
    // test.
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace veltora
