#include "tags/tag_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "tags/number_text.h"
#include "tests/support/test_support.h"

namespace veltora {
namespace {

// A packet as the receive tick hands it over: texts plus their converted values.
PacketFields Packet(const std::string& tag, const std::string& frame, const std::string& strength,
                    const std::string& flags) {
    static std::vector<std::string> keep;  // the views must outlive the call
    keep.assign({tag, frame, strength, flags});
    PacketFields p;
    p.Texts = {keep[0], keep[1], keep[2], keep[3]};
    auto round = [](const std::string& t) {
        return *RoundToRange(ParseNumber(t), INT64_MIN, INT64_MAX);
    };
    p.TagID = round(tag);
    p.Frame = round(frame);
    p.Strength = static_cast<std::int16_t>(round(strength));
    p.Flags = static_cast<std::int16_t>(round(flags));
    return p;
}

// The summary line of the tag `line` starts with, e.g. "7 (2 / 3)".
std::string LineOf(const std::string& summary, const std::string& tag) {
    const auto at = summary.find("\r\n" + tag + " (");
    if (at == std::string::npos) return "(not listed)";
    return summary.substr(at + 2, summary.find("\r\n", at + 2) - at - 2);
}

TEST(TagTable, MaxStrengthRuleAndHistory) {
    TagTable t;
    t.RecordPacket(Packet("7", "100", "3", "0"), 10);
    const TagRecord* row = t.Find(7);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Frame, 100);
    EXPECT_EQ(t.StrengthText(*row), "3");
    EXPECT_EQ(row->MaxStrength, 3);
    EXPECT_EQ(row->Flags, 0);
    EXPECT_EQ(row->LastSeen, 10);
    EXPECT_FALSE(row->Alert.has_value());
    EXPECT_FALSE(row->Attacked.has_value());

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
        EXPECT_EQ(t.StrengthText(*row), s.history) << s.frame;
        EXPECT_EQ(row->Flags, 0);
        EXPECT_EQ(row->Frame, *RoundToRange(ParseNumber(s.frame), 0, 1000));
    }
    EXPECT_EQ(row->LastSeen, 11);
    EXPECT_EQ(t.RecordCount(), 1U);
}

TEST(TagTable, HistoryKeepsTheTenNewestSamples) {
    TagTable t;
    t.RecordPacket(Packet("1", "0", "9", "0"), 0);
    for (int i = 1; i <= 9; ++i) t.RecordPacket(Packet("1", std::to_string(i), "9", "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(1)), "9,9,9,9,9,9,9,9,9,9");
    t.RecordPacket(Packet("1", "10", "8", "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(1)), "9,9,9,9,9,9,9,9,9,8");
}

TEST(TagTable, HistoryNeverExceedsFortyCharacters) {
    TagTable t;
    // A long but valid first sample is trimmed away as newer samples arrive.
    t.RecordPacket(Packet("1", "0", "  -32768.000000000000000000", "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(1)), "  -32768.000000000000000000");
    for (int i = 1; i <= 12; ++i) {
        t.RecordPacket(Packet("1", std::to_string(i), "-32768", "0"), 0);
        EXPECT_LE(t.StrengthText(*t.Find(1)).size(), kHistoryChars);
    }
    EXPECT_EQ(t.StrengthText(*t.Find(1)), "-32768,-32768,-32768,-32768,-32768");
    // A first sample too long to store at all becomes MaxStrength's text.
    t.RecordPacket(Packet("2", "0", "4." + std::string(50, '0'), "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(2)), "4");
    // Exactly 40 characters is kept, and goes as soon as a sample would make it 42.
    const std::string forty = "3." + std::string(38, '0');
    t.RecordPacket(Packet("3", "0", forty, "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(3)), forty);
    t.RecordPacket(Packet("3", "1", "3", "0"), 0);
    EXPECT_EQ(t.StrengthText(*t.Find(3)), "3");
}

// A first sample that is not in plain decimal form keeps its exact text while it is the
// oldest sample, and is averaged by its value rounded half to even; each later sample is
// MaxStrength's decimal text. Every step of these histories skips frames, so each sample
// is the strength received.
TEST(TagTable, FirstSampleTextAndAverages) {
    struct Case {
        std::vector<std::string> strengths;
        const char* history;
        const char* line;  // the summary line of the tag
    };
    const std::vector<Case> cases = {
        {{"1", "2"}, "1,2", "1 (2 / 2)"},  // 1.5 goes to the even 2
        {{"2", "3"}, "2,3", "1 (3 / 2)"},  // 2.5 goes to the even 2
        {{"3", "4"}, "3,4", "1 (4 / 4)"},
        {{"3", "2", "2", "5"}, "3,2,2,5", "1 (5 / 3)"},
        {{"-1", "-4"}, "-1,-4", "1 (-4 / -2)"},
        {{"2.5", "0"}, "2.5,0", "1 (0 / 1)"},            // 2.5 counts as 2: (2 + 0) / 2
        {{"3.5", "0"}, "3.5,0", "1 (0 / 2)"},            // 3.5 counts as 4
        {{" 1.5e0 ", "1"}, " 1.5e0 ,1", "1 (1 / 2)"},    // (2 + 1) / 2 = 1.5 -> 2
        {{"-2.5", "0", "0"}, "-2.5,0,0", "1 (0 / -1)"},  // -2 / 3
        {{"1e1"}, "1e1", "1 (10 / 10)"},
        {{"07", "+7", "-0"}, "07,7,0", "1 (0 / 5)"},
        {{"32767", "32767", "32767", "32767", "32767"},
         "32767,32767,32767,32767,32767",
         "1 (32767 / 32767)"},
        {{"-32768", "-32768", "-32768", "-32768", "-32768"},
         "-32768,-32768,-32768,-32768,-32768",
         "1 (-32768 / -32768)"},
    };
    for (const Case& c : cases) {
        TagTable t;
        for (std::size_t k = 0; k < c.strengths.size(); ++k) {
            t.RecordPacket(Packet("1", std::to_string(k * 2), c.strengths[k], "0"), 0);
        }
        EXPECT_EQ(t.StrengthText(t.Rows()[0]), c.history) << c.history;
        EXPECT_EQ(LineOf(*TextOf(t.CheckTags(0)), "1"), c.line) << c.history;
    }
}

TEST(TagTable, LooksUpByValueNotByText) {
    TagTable t;
    t.RecordPacket(Packet("7", "1", "3", "0"), 0);
    t.RecordPacket(Packet("07", "2", "3", "0"), 0);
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
    std::vector<std::int64_t> ids = {INT64_MIN, INT64_MAX, 0, -1, 1};
    for (std::int64_t k = 1; k <= 3000; ++k) {
        ids.push_back(k * 1000);        // consecutive, low bits alike
        ids.push_back(k << 32);         // low 32 bits all zero
        ids.push_back(-k * 65536 - 7);  // negative
    }
    TagTable t;
    for (const std::int64_t id : ids) t.RecordPacket(Packet(std::to_string(id), "1", "5", "0"), 0);
    for (const std::int64_t id : ids) t.RecordPacket(Packet(std::to_string(id), "2", "4", "0"), 0);

    ASSERT_EQ(t.RecordCount(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const TagRecord& row = t.Rows()[k];
        ASSERT_EQ(row.TagID, ids[k]);
        ASSERT_EQ(t.Find(ids[k]), &row);
        ASSERT_EQ(t.StrengthText(row), "5,4");
    }
    for (const std::int64_t absent :
         {std::int64_t{2}, std::int64_t{1} << 33 | 1, std::int64_t{-65536} * 3001 - 7}) {
        EXPECT_EQ(t.Find(absent), nullptr) << absent;
    }
    EXPECT_EQ(TagTable().Find(0), nullptr);
}

TEST(TagTable, FrameAtTheTopOfItsRangeDoesNotOverflow) {
    TagTable t;
    t.RecordPacket(Packet("1", "9223372036854775807", "5", "0"), 0);
    t.RecordPacket(Packet("1", "9223372036854775807", "6", "0"), 0);
    EXPECT_EQ(t.Find(1)->MaxStrength, 5);  // no skip, not lower
    t.RecordPacket(Packet("2", "-9223372036854775808", "5", "0"), 0);
    t.RecordPacket(Packet("2", "9223372036854775807", "6", "0"), 0);
    EXPECT_EQ(t.Find(2)->MaxStrength, 6);  // a skip across the whole range
}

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
    const auto text = TextOf(t.CheckTags(HeldToSecond(c.nowMs)));
    ASSERT_TRUE(text.has_value());
    const TagRecord& row = t.Rows()[0];
    if (c.active) {
        EXPECT_EQ(*text,
                  "Tags Found: 1\r\nActive Tags: 1\r\n--------------------\r\n5 (4 / 4)\r\n");
        EXPECT_EQ(row.MaxStrength, 4);
        EXPECT_EQ(t.StrengthText(row), "4");
    } else {
        EXPECT_EQ(*text, "Tags Found: 1\r\nActive Tags: 0\r\n--------------------\r\n");
        EXPECT_EQ(row.MaxStrength, -1);
        EXPECT_EQ(t.StrengthText(row), "-1");
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, AgeingTest,
                         ::testing::Values(AgeCase{0, 0, true}, AgeCase{0, 3000, true},
                                           AgeCase{0, 3999, true}, AgeCase{0, 4000, false},
                                           // Whole seconds: 3.2 s real can be 3 or 4 s.
                                           AgeCase{10900, 13100, true},
                                           AgeCase{10900, 14000, false},
                                           AgeCase{10000, 13999, true},
                                           AgeCase{10999, 14000, false}),
                         [](const auto& row) {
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
    EXPECT_EQ(TextOf(t.CheckTags(5)),
              "Tags Found: 2\r\nActive Tags: 1\r\n--------------------\r\n7 (5 / 3)\r\n");
    EXPECT_EQ(t.StrengthText(t.Rows()[1]), "-1");
    EXPECT_EQ(TextOf(t.CheckTags(100)),
              "Tags Found: 2\r\nActive Tags: 0\r\n--------------------\r\n");
    // A quiet tag heard again continues from "-1" with the strength it was heard at.
    t.RecordPacket(Packet("9", "2", "6", "0"), 100);
    EXPECT_EQ(t.StrengthText(t.Rows()[1]), "-1,6");
    EXPECT_EQ(TextOf(t.CheckTags(100)),
              "Tags Found: 2\r\nActive Tags: 1\r\n--------------------\r\n9 (6 / 2)\r\n");
}

// The text is written in the room reserved for it, whatever the lengths of the heading's
// numbers: a text that outgrew its reserve would be copied to one twice its size.
TEST(TagTable, SummaryTextFitsItsReserve) {
    struct Case {
        std::int64_t found;
        std::size_t active;
        std::int64_t tag;
    };
    const std::vector<Case> cases = {
        {1, 1, 7},
        {1'000'000, 3000, 1'000'000},
        {INT64_MIN, 9999, INT64_MIN},
        {INT64_MAX, 2, INT64_MAX},
    };
    for (const Case& c : cases) {
        const std::vector<veltora::ActiveTag> active(c.active, {c.tag, -32768, 5});
        std::string expected = "Tags Found: " + std::to_string(c.found) +
                               "\r\nActive Tags: " + std::to_string(c.active) +
                               "\r\n--------------------\r\n";
        for (std::size_t i = 0; i < c.active; ++i) {
            expected += std::to_string(c.tag) + " (-32768 / 5)\r\n";
        }
        std::string text;
        veltora::WriteSummaryText(c.found, active, text);
        EXPECT_EQ(text, expected) << c.found;
        EXPECT_LE(text.capacity(), text.size() + text.size() / 2) << c.found;
    }
}

// The digit count that sizes and measures the text, on each side of every power of ten.
TEST(TagTable, DecimalDigitsAtEveryPowerOfTen) {
    std::vector<std::uint64_t> values = {0, 2, UINT64_MAX, UINT64_MAX - 1};
    for (std::uint64_t p = 1;; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        if (p > UINT64_MAX / 10) break;
    }
    for (const std::uint64_t v : values) {
        EXPECT_EQ(veltora::DecimalDigits(v), std::to_string(v).size()) << v;
    }
}

// The -1 of a quiet mark is not a reading: the next packet sets MaxStrength whatever its
// frame. A -1 the reader sent is a reading like any other.
TEST(TagTable, QuietMarkIsNotAReading) {
    struct Step {
        std::int64_t at;  // seconds; unless 0, tag ticks run a second before and at it
        const char* frame;
        const char* strength;
        int max;
        const char* history;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the first adds the row at second 0
    };
    const std::vector<Case> cases = {
        {"quiet, back on the next frame",
         {{0, "1", "50", 50, "50"}, {10, "2", "60", 60, "-1,60"}, {10, "3", "70", 60, "-1,60,60"}}},
        {"quiet, back with its frames restarted",
         {{0, "900", "50", 50, "50"}, {10, "1", "60", 60, "-1,60"}}},
        {"quiet, back with a -1 of its own",
         {{0, "1", "50", 50, "50"}, {10, "2", "-1", -1, "-1,-1"}, {10, "3", "60", -1, "-1,-1,-1"}}},
        {"the reader's own -1",
         {{0, "1", "-1", -1, "-1"}, {1, "2", "60", -1, "-1,-1"}, {2, "4", "60", 60, "-1,-1,60"}}},
        {"a kept first text goes with the mark",
         {{0, "1", " 5", 5, " 5"}, {10, "2", "6", 6, "-1,6"}}},
    };
    for (const Case& c : cases) {
        TagTable t;
        for (const Step& s : c.steps) {
            if (s.at > 0) {
                TextOf(t.CheckTags(s.at - 1));
                TextOf(t.CheckTags(s.at));
            }
            t.RecordPacket(Packet("3", s.frame, s.strength, "0"), s.at);
            const TagRecord& row = t.Rows()[0];
            EXPECT_EQ(row.MaxStrength, s.max) << c.name << ", frame " << s.frame;
            EXPECT_EQ(t.StrengthText(row), s.history) << c.name << ", frame " << s.frame;
        }
    }
}

// The tick written over the last summary: the same list as a fresh tick's, whether it
// differs said truly, the rows marked quiet named; a tag heard again after its mark is
// listed in its row's place, not at the end. Without the text, all but the text the same.
TEST(TagTable, SummaryWrittenInPlaceAgreesWithAFreshOne) {
    TagTable table;
    TagTable fresh;
    TagTable bare;
    const auto both = [&](const PacketFields& p, std::int64_t now) {
        table.RecordPacket(p, now);
        fresh.RecordPacket(p, now);
        bare.RecordPacket(p, now);
    };
    TagSummary summary;
    TagSummary bareSummary;
    struct Step {
        std::vector<std::string> tags;  // heard just before the tick, frame 1, strength 5
        std::int64_t now;
        bool changed;
        std::vector<std::uint32_t> wentQuiet;
    };
    const std::vector<Step> steps = {
        {{"1", "2", "3"}, 0, true, {}},
        {{}, 1, false, {}},           // nothing new: the same list
        {{"2"}, 2, false, {}},        // heard again, same figures: still the same
        {{}, 4, true, {0, 2}},        // 1 and 3 quiet; 2 stays
        {{"3", "4"}, 5, true, {}},    // 3 back in its place before 4
        {{"1"}, 9, true, {1, 2, 3}},  // 1 back, the others quiet
        {{}, 14, true, {0}},          // all quiet: an empty list
        {{}, 15, false, {}},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        for (const std::string& tag : steps[k].tags) both(Packet(tag, "1", "5", "0"), steps[k].now);
        const std::optional<bool> changed = table.CheckTags(steps[k].now, summary);
        const std::optional<TagSummary> expected = fresh.CheckTags(steps[k].now);
        ASSERT_TRUE(changed && expected) << "step " << k;
        EXPECT_EQ(*changed, steps[k].changed) << "step " << k;
        EXPECT_EQ(summary, *expected) << "step " << k;
        EXPECT_EQ(table.WentQuiet(), steps[k].wentQuiet) << "step " << k;
        EXPECT_EQ(bare.CheckTags(steps[k].now, bareSummary, false), changed) << "step " << k;
        EXPECT_EQ(bareSummary.found, expected->found) << "step " << k;
        EXPECT_EQ(bareSummary.active, expected->active) << "step " << k;
        EXPECT_EQ(bareSummary.text, "") << "step " << k;
        EXPECT_EQ(bare.WentQuiet(), steps[k].wentQuiet) << "step " << k;
    }
    TagTable empty;
    EXPECT_FALSE(empty.CheckTags(0, summary));
    EXPECT_EQ(summary.found, 4);  // left as it was
}

TEST(TagTable, EmptyTableGivesNoSummary) {
    TagTable t;
    EXPECT_FALSE(TextOf(t.CheckTags(0)).has_value());
}

TEST(TagTable, AverageOfOneRowDoesNotDependOnTheRowsBeforeIt) {
    TagTable alone;
    alone.RecordPacket(Packet("2", "1", "1", "0"), 0);
    alone.RecordPacket(Packet("2", "5", "2", "0"), 0);  // 1,2 -> 2
    TagTable after;
    after.RecordPacket(Packet("1", "1", "2.5", "0"), 0);
    after.RecordPacket(Packet("2", "1", "1", "0"), 0);
    after.RecordPacket(Packet("2", "5", "2", "0"), 0);
    const std::string line = "2 (2 / 2)\r\n";
    EXPECT_NE(TextOf(alone.CheckTags(0))->find(line), std::string::npos);
    const std::string both = *TextOf(after.CheckTags(0));
    EXPECT_NE(both.find("1 (2 / 2)\r\n" + line), std::string::npos) << both;
}

// The rows against a plain model that keeps the history as text and averages it by
// reading every sample: random packets for a few tags, with first samples written in many
// ways, long ones among them, frames that skip and go back, and quiet spells. Catches a
// history whose numbers, length or kept text drift from what the text would say.
TEST(TagTable, RowsAgreeWithAHistoryKeptAsText) {
    struct ModelRow {
        std::int64_t tag, frame;
        std::int16_t max;
        std::vector<std::string> samples;
        bool quiet;
        std::int64_t lastSeen;
    };
    auto join = [](const std::vector<std::string>& s) {
        std::string out;
        for (const std::string& x : s) out += (out.empty() ? "" : ",") + x;
        return out;
    };
    auto average = [](const std::vector<std::string>& s) {
        std::int64_t sum = 0;
        for (const std::string& x : s) sum = AddRounded(sum, ParseNumber(x));
        return DivideRounded(sum, static_cast<std::int64_t>(s.size()));
    };
    const std::vector<std::string> texts = {"5",
                                            "-7",
                                            "0",
                                            " 3",
                                            "2.5",
                                            "-2.5",
                                            "1e1",
                                            "+4",
                                            "07",
                                            "-0",
                                            "3.4999",
                                            "-32768",
                                            "32767",
                                            "12345",
                                            "-32768.000000000000000000",
                                            "1.5" + std::string(37, '0'),
                                            "2." + std::string(38, '0'),
                                            "9." + std::string(39, '0')};
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    TagTable t;
    std::vector<ModelRow> model;
    std::int64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        if (pick(50) == 0) {
            now += pick(6);
            const auto summary = t.CheckTags(now);
            std::vector<ActiveTag> active;  // what the rows of the summary must be
            for (ModelRow& m : model) {
                if (now - m.lastSeen > kActiveSeconds) {
                    m.max = -1;
                    m.samples = {"-1"};
                    m.quiet = true;
                } else {
                    const std::string line = std::to_string(m.tag) + " (" + std::to_string(m.max) +
                                             " / " + std::to_string(average(m.samples)) + ")";
                    ASSERT_EQ(LineOf(summary->text, std::to_string(m.tag)), line)
                        << "step " << step;
                    active.push_back({m.tag, m.max, static_cast<std::int32_t>(average(m.samples))});
                }
            }
            if (summary) {
                ASSERT_EQ(summary->found, static_cast<std::int64_t>(model.size()))
                    << "step " << step;
                ASSERT_EQ(summary->active, active) << "step " << step;
            }
            continue;
        }
        const std::int64_t tag = pick(12);
        const std::string strength =
            texts[static_cast<std::size_t>(pick(static_cast<int>(texts.size())))];
        ModelRow* m = nullptr;
        for (ModelRow& r : model) m = r.tag == tag ? &r : m;
        const std::int64_t frame = m == nullptr ? pick(100) : m->frame + pick(4) - 1;
        const PacketFields p = Packet(std::to_string(tag), std::to_string(frame), strength, "0");
        t.RecordPacket(p, now);

        if (m == nullptr) {
            model.push_back(
                {tag,
                 frame,
                 p.Strength,
                 {strength.size() <= kHistoryChars ? strength : std::to_string(p.Strength)},
                 false,
                 now});
        } else {
            if (m->quiet || m->max > p.Strength || m->frame + 1 < frame) m->max = p.Strength;
            m->quiet = false;
            m->frame = frame;
            m->lastSeen = now;
            if (m->samples.size() == kHistorySamples) m->samples.erase(m->samples.begin());
            m->samples.push_back(std::to_string(m->max));
            while (join(m->samples).size() > kHistoryChars) m->samples.erase(m->samples.begin());
        }
        for (const ModelRow& r : model) {
            const TagRecord* row = t.Find(r.tag);
            ASSERT_NE(row, nullptr);
            ASSERT_EQ(row->MaxStrength, r.max) << "step " << step;
            ASSERT_EQ(t.StrengthText(*row), join(r.samples)) << "step " << step;
        }
    }
}

TEST(TagTable, FullTableCountsNewTagsInsteadOfAddingThem) {
    TagTable t(3);
    for (const char* tag : {"1", "2", "3"}) t.RecordPacket(Packet(tag, "1", "5", "0"), 0);
    EXPECT_EQ(t.UnaddedPackets(), 0);
    t.RecordPacket(Packet("4", "1", "5", "0"), 0);
    t.RecordPacket(Packet("4", "2", "5", "0"), 0);
    t.RecordPacket(Packet("5", "1", "5", "0"), 0);
    EXPECT_EQ(t.UnaddedPackets(), 3);
    EXPECT_EQ(t.RecordCount(), 3U);
    EXPECT_EQ(t.Find(4), nullptr);
    EXPECT_EQ(t.Find(5), nullptr);
    // Tags that have a row go on being updated.
    t.RecordPacket(Packet("2", "2", "4", "0"), 1);
    EXPECT_EQ(t.StrengthText(*t.Find(2)), "5,4");
    EXPECT_EQ(t.Find(2)->LastSeen, 1);
    EXPECT_EQ(TextOf(t.CheckTags(1)),
              "Tags Found: 3\r\nActive Tags: 3\r\n--------------------\r\n"
              "1 (5 / 5)\r\n2 (4 / 4)\r\n3 (5 / 5)\r\n");
    EXPECT_EQ(t.UnaddedPackets(), 3);

    TagTable none(0);
    none.RecordPacket(Packet("1", "1", "5", "0"), 0);
    EXPECT_EQ(none.UnaddedPackets(), 1);
    EXPECT_FALSE(TextOf(none.CheckTags(0)).has_value());
}

// A packet the full table does not add is still counted, logged and shown to observers.
TEST(TagTable, FullTableStillCountsAndLogsEveryPacket) {
    char path[] = "/tmp/veltora-tags-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    testing::FakeClock clock;
    testing::FakeLink link;
    PacketIntake intake(clock, PacketLog(path));
    intake.dbBuildRS(1);
    int observed = 0;
    intake.AddPacketObserver([&](const PacketFields&, const ClockReading&) { ++observed; });
    link.Receive("RX: 1,1,5,0\n\rRX: 2,1,5,0\n\rRX: 2,2,5,0\n\rRX: 1,2,4,0\n\r");
    const auto tick = intake.CheckBuffer(link, true);
    EXPECT_FALSE(tick.logFailure.has_value());
    EXPECT_EQ(intake.dPackets(), 4.0);
    EXPECT_EQ(observed, 4);
    EXPECT_EQ(intake.rsTags().RecordCount(), 1U);
    EXPECT_EQ(intake.rsTags().UnaddedPackets(), 2);

    std::ifstream in(path, std::ios::binary);
    const std::string logged{std::istreambuf_iterator<char>(in), {}};
    std::remove(path);
    std::vector<std::string> payloads;
    for (std::size_t at = logged.find('\t'); at != std::string::npos;
         at = logged.find('\t', at + 1)) {
        payloads.push_back(logged.substr(at + 1, logged.find("\r\n", at) - at - 1));
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"1,1,5,0", "2,1,5,0", "2,2,5,0", "1,2,4,0"}))
        << logged;
    // A new table starts with nothing unadded.
    intake.dbBuildRS();
    EXPECT_EQ(intake.rsTags().UnaddedPackets(), 0);
}

}  // namespace
}  // namespace veltora
