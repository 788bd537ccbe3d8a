// The ring of raw lines as a plain class (wrapping, cutting, escaping, the verdicts' words,
// no allocation per line), and what the intake tells it: the dropped counts and each
// line's verdict for the ways a reader is commonly set up wrong.

#include "intake/raw_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "intake/packet_intake.h"
#include "tests/support/test_support.h"

namespace {
std::atomic<long long> g_allocations{0};
}  // namespace

// Counts every allocation of this test program, so a test can show that taking lines
// allocates nothing. The pair is malloc and free throughout, which GCC cannot see once it
// inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace veltora {
namespace {

// "text | verdict" for every line held, then the open one if begun.
std::vector<std::string> Shown(const RawLines& lines) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const RawLines::Line line = lines.At(i);
        out.push_back(EscapeLine(line.bytes) + " | " + VerdictText(line));
    }
    const RawLines::Line current = lines.Current();
    if (current.length > 0) out.push_back(EscapeLine(current.bytes) + " | " + VerdictText(current));
    return out;
}

TEST(RawLines, KeepsTheLast500LinesAndCountsThemAll) {
    RawLines lines;
    for (int i = 1; i <= 1234; ++i) lines.Take("line " + std::to_string(i) + "\n");
    lines.Take("x");  // ends line 1234
    EXPECT_EQ(lines.size(), RawLines::kLines);
    EXPECT_EQ(lines.Ended(), 1234);
    EXPECT_EQ(lines.NoMarkerLines(), 1234);
    EXPECT_EQ(lines.At(0).bytes, "line 735\n");
    EXPECT_EQ(lines.At(499).bytes, "line 1234\n");
    EXPECT_EQ(lines.Current().bytes, "x");
    EXPECT_EQ(VerdictText(lines.Current()), "not ended yet");
}

TEST(RawLines, CutsALineAt200BytesAndKeepsItsLength) {
    RawLines lines;
    const std::string head(150, 'a');
    // In pieces, the cut falling inside the second.
    lines.Take(head);
    lines.Take(std::string(100, 'b'));
    lines.Take(std::string(750, 'c') + "\n\r");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines.At(0).bytes, head + std::string(50, 'b'));
    EXPECT_EQ(lines.At(0).length, 1002);
    EXPECT_EQ(lines.Current().length, 0);
}

TEST(RawLines, AReportEndingTakesItsVerdictEvenWhenItsLfCameInAnEarlierRead) {
    RawLines lines;
    lines.Take("RX: 1,2,3,4\n");
    EXPECT_EQ(lines.size(), 0U);  // a CR may still follow
    lines.EndReport("\r", ReportVerdict{LineVerdict::Accepted});
    lines.EndReport("RX: 1,x,3,99999\n\r", ReportVerdict{LineVerdict::BadFields, 0b0010, 0b1000});
    lines.EndReport("RX: a,b,3,4\n\r", ReportVerdict{LineVerdict::BadFields, 0b0011, 0});
    EXPECT_EQ(Shown(lines), (std::vector<std::string>{
                                "RX: 1,2,3,4\\n\\r | accepted",
                                "RX: 1,x,3,99999\\n\\r | dropped: field 2 not a number; "
                                "field 4 out of range",
                                "RX: a,b,3,4\\n\\r | dropped: fields 1, 2 not a number",
                            }));
    EXPECT_EQ(lines.NoMarkerLines(), 0);
}

TEST(RawLines, EscapesWhatIsNotPrintable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"printable stays", "RX: 1 ~", "RX: 1 ~"},
        {"line ends", "\r\n\n\r", "\\r\\n\\n\\r"},
        {"backslash doubled", "a\\b", "a\\\\b"},
        {"tab as a capture writes it", "a\tb", "a\\tb"},
        {"control and high bytes", std::string("\x00\x1F\x7F\x80\xFF", 5),
         "\\x00\\x1f\\x7f\\x80\\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeLine(c.bytes), c.shown) << c.name;
}

TEST(RawLines, TakingLinesAllocatesNothingOnceMade) {
    RawLines lines;
    const std::string burst = "RX: 12,345,3,0\n\rnoise without a marker\nRX: 1,2";
    const long long before = g_allocations.load();
    for (int i = 0; i < 10000; ++i) {
        lines.Take(burst);
        lines.EndReport(",3,4\n\r", ReportVerdict{});
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(lines.Ended(), 30000);
}

// What the intake makes of a reader's bytes: the counts since the start and every line's
// verdict.
struct DroppedCase {
    const char* name;
    std::vector<std::string> reads;  // one receive tick each
    double packets;
    std::int64_t droppedReports;
    std::int64_t unmarkedLines;
    std::vector<std::string> shown;
};

class DroppedTest : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedTest, CountsAndMarksEachLine) {
    const DroppedCase& c = GetParam();
    testing::FakeClock clock;
    testing::FakeLink link;
    PacketIntake intake(clock, PacketLog(""));
    intake.dbBuildRS();
    for (const std::string& read : c.reads) {
        link.Receive(read);
        const PacketIntake::Tick tick = intake.CheckBuffer(link, false);
        ASSERT_TRUE(tick.status.has_value());
    }
    EXPECT_EQ(intake.dPackets(), c.packets);
    EXPECT_EQ(intake.DroppedReports(), c.droppedReports);
    EXPECT_EQ(intake.Lines().NoMarkerLines(), c.unmarkedLines);
    EXPECT_EQ(Shown(intake.Lines()), c.shown);

    // Without the lines (a replay) the counts of reports stay the same.
    testing::FakeLink bare;
    PacketIntake without(clock, PacketLog(""));
    without.KeepLines(false);
    without.dbBuildRS();
    for (const std::string& read : c.reads) {
        bare.Receive(read);
        (void)without.CheckBuffer(bare, false);
    }
    EXPECT_EQ(without.dPackets(), c.packets);
    EXPECT_EQ(without.lErrors(), intake.lErrors());
    EXPECT_EQ(without.DroppedReports(), c.droppedReports);
    EXPECT_EQ(without.Lines().Ended(), 0);
}

const std::string kGarbage("\xE6\x1C\x98\x80\xFE\n\x13\xE6\xF8\x00\n\xE0\x1E\n\r\x86", 16);

INSTANTIATE_TEST_SUITE_P(
    Readers, DroppedTest,
    ::testing::Values(
        DroppedCase{"SpacesInsteadOfCommas",
                    {"RX: 12 345 3 0\n\rRX: 12 346 3 0\n\r"},
                    0,
                    2,
                    0,
                    {"RX: 12 345 3 0\\n\\r | dropped: not four fields",
                     "RX: 12 346 3 0\\n\\r | dropped: not four fields"}},
        // Never ended, so never a report to drop: the lines say why.
        DroppedCase{"CrLfLineEnds",
                    {"RX: 12,345,3,0\r\nRX: 12,346,3,0\r\n", "RX: 12,347,3,0\r\n"},
                    0,
                    0,
                    0,
                    {"RX: 12,345,3,0\\r\\n | not ended: CR LF instead of LF CR",
                     "RX: 12,346,3,0\\r\\n | not ended: CR LF instead of LF CR",
                     "RX: 12,347,3,0\\r\\n | not ended yet"}},
        DroppedCase{"LfAloneThenLfCr",
                    {"RX: 1,2,3,4\nRX: 5,6,7,8\n\r"},
                    0,
                    1,
                    0,
                    {"RX: 1,2,3,4\\n | not ended: LF without CR",
                     "RX: 5,6,7,8\\n\\r | dropped: not four fields"}},
        DroppedCase{"GarbageAtAWrongSpeed",
                    {kGarbage.substr(0, 7), kGarbage.substr(7)},
                    0,
                    0,
                    3,
                    {"\\xe6\\x1c\\x98\\x80\\xfe\\n | dropped: no \"RX: \"",
                     "\\x13\\xe6\\xf8\\x00\\n | dropped: no \"RX: \"",
                     "\\xe0\\x1e\\n\\r | dropped: no \"RX: \"", "\\x86 | not ended yet"}},
        DroppedCase{
            "MixedGoodAndBad",
            {"RX: 1,2,3,4\n\rnoise\n\rRX: 1,2\n\rRX: 1,x,3,99999\n\r", "RX: 5,6,7,8\n", "\r"},
            2,
            1,
            1,
            {"RX: 1,2,3,4\\n\\r | accepted", "noise\\n\\r | dropped: no \"RX: \"",
             "RX: 1,2\\n\\r | dropped: not four fields",
             "RX: 1,x,3,99999\\n\\r | dropped: field 2 not a number; field 4 out of "
             "range",
             "RX: 5,6,7,8\\n\\r | accepted"}},
        // The marker split between reads still marks its line.
        DroppedCase{
            "MarkerSplitAcrossReads",
            {"R", "X: 1,2\nmore\n\r"},
            0,
            1,
            0,
            {"RX: 1,2\\n | not ended: LF without CR", "more\\n\\r | dropped: not four fields"}},
        DroppedCase{
            "TooLong",
            {"RX: " + std::string(70000, '1') + "\n\r"},
            0,
            1,
            0,
            {"RX: " + std::string(196, '1') + " | dropped: longer than 65,536 characters"}}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return param.param.name; });

}  // namespace
}  // namespace veltora
