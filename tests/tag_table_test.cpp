/*
 * Drives the tag table through its public calls and checks rows and summary text. RecordPacket
 * adds a row for a new tag value or updates the one it has; CheckTags then takes a time, marks
 * rows not heard lately and gives the summary. The time passed to RecordPacket becomes LastSeen,
 * and CheckTags compares it with its own, so each test supplies its own clock. CheckTags changes
 * quiet rows as well as reporting on them, so the order of calls is part of each test.
 */
#include "tags/tag_table.h"
#include "intake/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags/number_text.h"

namespace veltora {
namespace {

// A packet as the receive tick hands it over: texts plus their converted values.
PacketFields Packet(const std::string& tag, const std::string& frame, const std::string& strength,
                    const std::string& flags) {
    // The next call replaces these strings, so record a packet before making another; two packets
    // held at once cannot both keep their texts.
    static std::vector<std::string> keep;  // the views must outlive the call
    keep.assign({tag, frame, strength, flags});
    PacketFields p;
    p.Texts = {keep[0], keep[1], keep[2], keep[3]};
    // The optional is read unchecked, so every text must be numeric and fit 64 bits once rounded.
    // " 7.4" gives 7.
    auto round = [](const std::string& t) {
        return *RoundToRange(ParseNumber(t), INT64_MIN, INT64_MAX);
    };
    p.TagID = round(tag);
    p.Frame = round(frame);
    // The range above is 64 bits wide, so this cast checks nothing: strengths used here must
    // themselves round to -32768 to 32767.
    p.Strength = static_cast<std::int16_t>(round(strength));
    p.Flags = static_cast<std::int16_t>(round(flags));
    return p;
}

TEST(TagTable, MaxStrengthRuleAndHistory) {
    TagTable t;
    t.RecordPacket(Packet("7", "100", "3", "0"), 10);
    // The pointer is used throughout the steps below. They all carry tag 7, so no row is added
    // while it is held.
    const TagRecord* row = t.Find(7);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Frame, 100);
    EXPECT_EQ(row->Strength, "3");
    EXPECT_EQ(row->MaxStrength, 3);
    EXPECT_EQ(row->Flags, 0);
    EXPECT_EQ(row->LastSeen, 10);
    EXPECT_FALSE(row->Alert.has_value());
    EXPECT_FALSE(row->Attacked.has_value());

    // The steps share one row, so each builds on the state before it. Frame 102 directly follows
    // 101, so strength 5 leaves the maximum at 2; 110 is beyond 102 + 1, so 5 is taken. Frame 50
    // is no skip but is still stored, which makes 51 its direct successor.
    struct Step {
        const char* frame;
        const char* strength;
        const char* flags;
        int max;
        const char* history;
    };
    // Lower strength lowers MaxStrength; a higher one is ignored unless frames were skipped;
    // the sample added is MaxStrength, not what was received; Flags never change.
    for (const Step& s :
         {Step{"101", "2", "1", 2, "3,2"}, Step{"102", "5", "0", 2, "3,2,2"},
          Step{"110", "5", "0", 5, "3,2,2,5"}, Step{"111", "5", "9", 5, "3,2,2,5,5"},
          Step{"50", "9", "0", 5, "3,2,2,5,5,5"},  // frame going back
          Step{"51", "4", "0", 4, "3,2,2,5,5,5,4"}}) {
        t.RecordPacket(Packet("7", s.frame, s.strength, s.flags), 11);
        EXPECT_EQ(row->MaxStrength, s.max) << s.frame;
        EXPECT_EQ(row->Strength, s.history) << s.frame;
        EXPECT_EQ(row->Flags, 0);
        EXPECT_EQ(row->Frame, *RoundToRange(ParseNumber(s.frame), 0, 1000));
    }
    EXPECT_EQ(row->LastSeen, 11);
    EXPECT_EQ(t.RecordCount(), 1U);
}

TEST(TagTable, HistoryKeepsTheTenNewestSamples) {
    TagTable t;
    t.RecordPacket(Packet("1", "0", "9", "0"), 0);
    // With the first packet these make ten samples, a full history. The next sample must push out
    // the oldest.
    for (int i = 1; i <= 9; ++i) t.RecordPacket(Packet("1", std::to_string(i), "9", "0"), 0);
    EXPECT_EQ(t.Find(1)->Strength, "9,9,9,9,9,9,9,9,9,9");
    t.RecordPacket(Packet("1", "10", "8", "0"), 0);
    EXPECT_EQ(t.Find(1)->Strength, "9,9,9,9,9,9,9,9,9,8");
}

TEST(TagTable, HistoryNeverExceedsFortyCharacters) {
    TagTable t;
    // A long but valid first sample is trimmed away as newer samples arrive.
    t.RecordPacket(Packet("1", "0", "  -32768.000000000000000000", "0"), 0);
    EXPECT_EQ(t.Find(1)->Strength, "  -32768.000000000000000000");
    for (int i = 1; i <= 12; ++i) {
        t.RecordPacket(Packet("1", std::to_string(i), "-32768", "0"), 0);
        EXPECT_LE(t.Find(1)->Strength.size(), kHistoryChars);
    }
    // The character limit bites before the ten-sample limit: five samples of 6 characters and 4
    // commas take 34, and a sixth would make 41.
    EXPECT_EQ(t.Find(1)->Strength, "-32768,-32768,-32768,-32768,-32768");
    // A first sample too long to store at all becomes MaxStrength's text.
    t.RecordPacket(Packet("2", "0", "4." + std::string(50, '0'), "0"), 0);
    // The received text has 52 characters, over the limit, while its converted value is 4.
    EXPECT_EQ(t.Find(2)->Strength, "4");
}

TEST(TagTable, LooksUpByValueNotByText) {
    TagTable t;
    t.RecordPacket(Packet("7", "1", "3", "0"), 0);
    t.RecordPacket(Packet("07", "2", "3", "0"), 0);
    // Rounds down to 7, so it meets the same row as "7", "07" and "7e0"; the last of these leaves
    // Frame at 4.
    t.RecordPacket(Packet(" 7.4", "3", "3", "0"), 0);
    t.RecordPacket(Packet("7e0", "4", "3", "0"), 0);
    t.RecordPacket(Packet("8", "1", "3", "0"), 0);
    ASSERT_EQ(t.RecordCount(), 2U);
    EXPECT_EQ(t.Rows()[0].TagID, 7);
    EXPECT_EQ(t.Rows()[0].Frame, 4);
    EXPECT_EQ(t.Rows()[1].TagID, 8);
}

// Many tags, among them IDs whose low or high bits are all alike and the ends of the
// range: every one keeps its own row in first-heard order through the index's growth.
TEST(TagTable, EveryTagKeepsItsOwnRowAmongMany) {
    // No value may occur twice, because the row count is compared with the size of this list. The
    // multiples of 1000 end at 3,000,000, below 1 << 32 where the shifted ones start, and the
    // negative series starts at -65543.
    std::vector<std::int64_t> ids = {INT64_MIN, INT64_MAX, 0, -1, 1};
    for (std::int64_t k = 1; k <= 3000; ++k) {
        ids.push_back(k * 1000);        // consecutive, low bits alike
        ids.push_back(k << 32);         // low 32 bits all zero
        ids.push_back(-k * 65536 - 7);  // negative
    }
    TagTable t;
    for (const std::int64_t id : ids) t.RecordPacket(Packet(std::to_string(id), "1", "5", "0"), 0);
    // This second round runs once all rows exist. Strength 4 lowers each maximum of 5, so a row
    // that missed its packet or took another's would not read "5,4".
    for (const std::int64_t id : ids) t.RecordPacket(Packet(std::to_string(id), "2", "4", "0"), 0);

    ASSERT_EQ(t.RecordCount(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const TagRecord& row = t.Rows()[k];
        ASSERT_EQ(row.TagID, ids[k]);
        // Comparing addresses shows that Find gives the row itself and not a copy.
        ASSERT_EQ(t.Find(ids[k]), &row);
        ASSERT_EQ(row.Strength, "5,4");
    }
    // These are near misses: 2 lies beside the listed 1, the second is one above the listed 2 <<
    // 32, and the third is the negative series' next value after k = 3000.
    for (const std::int64_t absent :
         {std::int64_t{2}, std::int64_t{1} << 33 | 1, std::int64_t{-65536} * 3001 - 7}) {
        EXPECT_EQ(t.Find(absent), nullptr) << absent;
    }
    EXPECT_EQ(TagTable().Find(0), nullptr);
}

TEST(TagTable, FrameAtTheTopOfItsRangeDoesNotOverflow) {
    TagTable t;
    t.RecordPacket(Packet("1", "9223372036854775807", "5", "0"), 0);
    // The stored frame is already the largest value, so testing for a skip by adding 1 to it would
    // overflow, which is undefined for signed integers.
    t.RecordPacket(Packet("1", "9223372036854775807", "6", "0"), 0);
    EXPECT_EQ(t.Find(1)->MaxStrength, 5);  // no skip, not lower
    t.RecordPacket(Packet("2", "-9223372036854775808", "5", "0"), 0);
    // The distance between these frames is 2^64 - 1, so subtracting them in 64 signed bits would
    // overflow too.
    t.RecordPacket(Packet("2", "9223372036854775807", "6", "0"), 0);
    EXPECT_EQ(t.Find(2)->MaxStrength, 6);  // a skip across the whole range
}

// Times are in milliseconds and pass through HeldToSecond before the table sees them; active tells
// whether the tag is still listed at nowMs.
struct AgeCase {
    std::int64_t heardMs;
    std::int64_t nowMs;
    bool active;
};

class AgeingTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeingTest, QuietAfterMoreThanThreeWholeSeconds) {
    const AgeCase& c = GetParam();
    TagTable t;
    t.RecordPacket(Packet("5", "1", "4", "0"), HeldToSecond(c.heardMs));
    const auto text = t.CheckTags(HeldToSecond(c.nowMs));
    ASSERT_TRUE(text.has_value());
    const TagRecord& row = t.Rows()[0];
    if (c.active) {
        // A line holds the tag, its MaxStrength and the rounded average of its history. With the
        // single sample 4 both figures are 4.
        EXPECT_EQ(*text,
                  "Tags Found: 1\r\nActive Tags: 1\r\n--------------------\r\n5 (4 / 4)\r\n");
        EXPECT_EQ(row.MaxStrength, 4);
        EXPECT_EQ(row.Strength, "4");
    } else {
        EXPECT_EQ(*text, "Tags Found: 1\r\nActive Tags: 0\r\n--------------------\r\n");
        // A quiet row is kept and still counted as found, but CheckTags overwrites its maximum and
        // history.
        EXPECT_EQ(row.MaxStrength, -1);
        EXPECT_EQ(row.Strength, "-1");
    }
}

// The age is a difference of whole seconds, not of milliseconds. 10999 and 14000 are 3001 ms apart
// but count as 10 and 14, age 4, so quiet; 10000 and 13999 are 3999 ms apart but count as 10 and
// 13, age 3, so active.
INSTANTIATE_TEST_SUITE_P(Boundary, AgeingTest,
                         ::testing::Values(AgeCase{0, 0, true}, AgeCase{0, 3000, true},
                                           AgeCase{0, 3999, true}, AgeCase{0, 4000, false},
                                           // Whole seconds: 3.2 s real can be 3 or 4 s.
                                           AgeCase{10900, 13100, true},
                                           AgeCase{10900, 14000, false},
                                           AgeCase{10000, 13999, true},
                                           AgeCase{10999, 14000, false}),
                         [](const auto& row) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and each must be unique within the suite.
                             return "heard" + std::to_string(row.param.heardMs) + "ms_now" +
                                    std::to_string(row.param.nowMs) + "ms";
                         });

TEST(TagTable, SummaryTextAndAverages) {
    TagTable t;
    t.RecordPacket(Packet("7", "100", "3", "0"), 0);
    t.RecordPacket(Packet("7", "101", "2", "0"), 0);
    t.RecordPacket(Packet("7", "102", "5", "0"), 0);
    t.RecordPacket(Packet("7", "110", "5", "0"), 0);  // 3,2,2,5
    t.RecordPacket(Packet("9", "1", "6", "0"), 0);
    t.RecordPacket(Packet("7", "111", "9", "0"), 4);  // tag 9 now quiet
    // Frame 111 directly follows 110, so the 9 was ignored and another 5 added: 3+2+2+5+5 = 17,
    // and 17 / 5 = 3.4 gives 3. Tag 9 has age 5 here, tag 7 only 1.
    EXPECT_EQ(t.CheckTags(5),
              "Tags Found: 2\r\nActive Tags: 1\r\n--------------------\r\n7 (5 / 3)\r\n");
    // Quiet rows are written again on every tick while they stay quiet.
    EXPECT_EQ(t.Rows()[1].Strength, "-1");
    EXPECT_EQ(t.CheckTags(100), "Tags Found: 2\r\nActive Tags: 0\r\n--------------------\r\n");
    // A quiet tag heard again continues from "-1".
    t.RecordPacket(Packet("9", "2", "6", "0"), 100);
    EXPECT_EQ(t.Rows()[1].Strength, "-1,-1");
    EXPECT_EQ(t.CheckTags(100),
              "Tags Found: 2\r\nActive Tags: 1\r\n--------------------\r\n9 (-1 / -1)\r\n");
}

TEST(TagTable, EmptyTableGivesNoSummary) {
    TagTable t;
    // An empty table gives no value at all, not a text with zero counts, so callers must test the
    // result before reading it.
    EXPECT_FALSE(t.CheckTags(0).has_value());
}

TEST(TagTable, StrengthAverageRounding) {
    struct Case {
        const char* history;
        int average;
    };
    // Rounding is half to even both for the sum and for the division: "-1,-4" is -5 / 2 = -2.5,
    // which goes to -2. The sum of the last case, 163835, needs more than 16 bits.
    for (const Case& c :
         {Case{"1,2", 2}, Case{"2,3", 2}, Case{"3,4", 4}, Case{"3,2,2,5", 3}, Case{"-1", -1},
          Case{"-1,-2", -2}, Case{"-1,-4", -2}, Case{"2.5,0", 1},  // 2.5 -> sum 2, then 2 / 2
          Case{"3.5,0", 2},                                        // sum 4, 4 / 2
          Case{" 1.5e0 ,1", 2},  // sum 2, +1 = 3, 3 / 2 = 1.5 -> 2
          Case{"-2.5,0,0", -1},  // sum -2, -2 / 3
          Case{"32767,32767,32767,32767,32767", 32767}}) {
        EXPECT_EQ(StrengthAverage(c.history), c.average) << c.history;
    }
}

TEST(TagTable, AverageOfOneRowDoesNotDependOnTheRowsBeforeIt) {
    TagTable alone;
    alone.RecordPacket(Packet("2", "1", "1", "0"), 0);
    // Frame 5 skips past 2, so the higher strength is taken and added instead of a second 1.
    alone.RecordPacket(Packet("2", "5", "2", "0"), 0);  // 1,2 -> 2
    TagTable after;
    after.RecordPacket(Packet("1", "1", "2.5", "0"), 0);
    after.RecordPacket(Packet("2", "1", "1", "0"), 0);
    after.RecordPacket(Packet("2", "5", "2", "0"), 0);
    const std::string line = "2 (2 / 2)\r\n";
    EXPECT_NE(alone.CheckTags(0)->find(line), std::string::npos);
    const std::string both = *after.CheckTags(0);
    // Searching for both lines joined also checks that rows are listed in the order first heard.
    EXPECT_NE(both.find("1 (2 / 2)\r\n" + line), std::string::npos) << both;
}

}  // namespace
}  // namespace veltora
