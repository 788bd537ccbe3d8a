#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "intake/packet_intake.h"
#include "tests/support/test_support.h"

namespace veltora {
namespace {

using testing::FakeClock;
using testing::FakeLink;
using testing::Slurp;

std::string Status(int packets, long long data, long long errors) {
    return "Packets: " + std::to_string(packets) + "\r\nData: " + std::to_string(data) +
           "\r\nErrors: " + std::to_string(errors);
}

class IntakeTest : public ::testing::Test {
protected:
    IntakeTest() : intake(clock, PacketLog("")) {
        intake.dbBuildRS();
        intake.AddPacketObserver([this](const PacketFields& f, const ClockReading&) {
            accepted.emplace_back(f.Payload);
            fields.push_back({std::string(f.Texts[0]), std::string(f.Texts[1]),
                              std::string(f.Texts[2]), std::string(f.Texts[3])});
        });
    }
    PacketIntake::Tick Feed(std::string_view bytes) {
        link.Receive(bytes);
        return intake.CheckBuffer(link, false);
    }

    FakeClock clock;
    FakeLink link;
    PacketIntake intake;
    std::vector<std::string> accepted;
    std::vector<std::vector<std::string>> fields;
};

TEST_F(IntakeTest, AcceptsAReportAndShowsTheCountsAfterIt) {
    const auto tick = Feed("RX: 1,2,3,4\n\r");
    EXPECT_EQ(tick.status, Status(1, 0, 0));
    EXPECT_EQ(accepted, (std::vector<std::string>{"1,2,3,4"}));
    EXPECT_EQ(fields[0], (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(intake.dPackets(), 1.0);
    EXPECT_EQ(intake.sBuffer().size(), 0);
    EXPECT_EQ(intake.rsTags().RecordCount(), 1U);
}

// A row observer hears each report the table kept, once it is in its row, and not one
// of a new tag that the full table passed over.
TEST_F(IntakeTest, RowObserversHearTheRowOfEachReportKept) {
    intake.dbBuildRS(2);
    std::vector<std::pair<std::int64_t, std::size_t>> heard;
    intake.AddRowObserver([&](const PacketFields& f, const ClockReading&, std::size_t row) {
        ASSERT_LT(row, intake.rsTags().RecordCount());
        EXPECT_EQ(intake.rsTags().Rows()[row].Frame, f.Frame);  // recorded before
        heard.emplace_back(f.TagID, row);
    });
    Feed("RX: 5,1,3,0\n\rRX: 8,2,3,0\n\rRX: 9,3,3,0\n\rRX: 5,4,3,0\n\r");
    EXPECT_EQ(accepted.size(), 4U);  // the packet observers hear all four
    EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, std::size_t>>{{5, 0}, {8, 1}, {5, 0}}));
}

TEST_F(IntakeTest, StatusIsPublishedOnlyByTicksThatBringInput) {
    // A burst: its tick shows the counts after all of it, the incomplete rest included.
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += "RX: " + std::to_string(i) + ",1,2,3\n\r";
    const auto tick = Feed(burst + "RX: 1,2,x,4\n\rRX: 9,9");
    EXPECT_EQ(tick.status, Status(10, 7, 1));
    EXPECT_EQ(accepted.size(), 10U);
    // Silence: nothing is read, nothing changes, nothing is published.
    const auto reads = link.Reads();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(intake.CheckBuffer(link, false).status.has_value());
    }
    EXPECT_EQ(link.Reads(), reads);
    EXPECT_EQ(intake.StatusText(), Status(10, 7, 1));
    // The rest of the report completes it.
    EXPECT_EQ(Feed(",9,9\n\rRX").status, Status(11, 2, 1));
}

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;     // one receive tick per read
    std::vector<std::string> accepted;  // payloads accepted, in order
    long long errors;
    long long bufferAfter;  // logical length after the last tick
};

class FramingTest : public IntakeTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, CutsReportsOutOfTheStream) {
    const FramingCase& c = GetParam();
    for (const std::string& read : c.reads) Feed(read);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(intake.lErrors(), c.errors);
    EXPECT_EQ(intake.sBuffer().size(), c.bufferAfter);
    EXPECT_EQ(intake.dPackets(), static_cast<double>(c.accepted.size()));
}

const std::string kLong(70000, '1');

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(
        FramingCase{
            "TextBeforeTheMarkerGoesWithTheReport", {"xyzRX: 5,6,7,8\n\r"}, {"5,6,7,8"}, 0, 0},
        FramingCase{"SeveralInOneRead",
                    {"RX: 1,1,1,1\n\rRX: 2,2,2,2\n\rRX: 3,3,3,3\n\r"},
                    {"1,1,1,1", "2,2,2,2", "3,3,3,3"},
                    0,
                    0},
        FramingCase{"SplitAcrossReads", {"RX: 1,2", ",3,4\n\r"}, {"1,2,3,4"}, 0, 0},
        FramingCase{"SplitEverywhere",
                    {"R", "X", ":", " ", "1", ",", "2,3,4", "\n", "\r"},
                    {"1,2,3,4"},
                    0,
                    0},
        FramingCase{
            "MarkerStraddlesReadsAfterJunk", {"junkRX", ": 9,9,9,9\n\r"}, {"9,9,9,9"}, 0, 0},
        FramingCase{"IncompleteReportWaits", {"RX: 1,2"}, {}, 0, 7},
        FramingCase{"MarkerAtTheVeryEndWaits", {"abcRX: "}, {}, 0, 7},
        FramingCase{"CaseSensitiveMarker", {"rx: 1,2,3,4\n\rRx: 1,2,3,4\n\r"}, {}, 0, 26},
        FramingCase{"TextWithoutMarkerAccumulates", {"hello ", "world"}, {}, 0, 11},
        // Both reports merge into one payload of seven pieces, which is dropped.
        FramingCase{"CRLFDoesNotTerminate",
                    {"RX: 1,2,3,4\r\nRX: 5,6,7,8\n\rRX: 9,9,9,9\n\r"},
                    {"9,9,9,9"},
                    0,
                    0},
        FramingCase{"CRLFReaderNeverTerminates", {"RX: 1,2,3,4\r\n", "RX: 5,6,7,8\r\n"}, {}, 0, 26},
        FramingCase{"LoneLFAndCRStayInThePayload", {"RX: 1,2\n,3\r,4\n\n\r"}, {}, 3, 0},
        FramingCase{"NonNumericCountsAndParsingGoesOn",
                    {"RX: 1,2,x,4\n\rRX: a,b,c,d\n\rRX: 7,7,7,7\n\r"},
                    {"7,7,7,7"},
                    5,
                    0},
        FramingCase{"OutOfRangeFieldIsAnError",
                    {"RX: 9223372036854775808,1,1,1\n\rRX: 1,1,32768,-32769\n\rRX: 1,1,1,1\n\r"},
                    {"1,1,1,1"},
                    3,
                    0},
        // Wrong field counts are dropped silently and parsing goes on in the same tick.
        FramingCase{"WrongFieldCountsMixedWithGoodReports",
                    {"RX: 1,2,3\n\rRX: 1,1,1,1\n\rRX: 1,2,3,4,5\n\rRX: 2,2,2,2\n\rRX: \n\r"
                     "RX: 3,3,3,3\n\rRX: ,,,,,,\n\rRX: 4,4,4,4\n\r"},
                    {"1,1,1,1", "2,2,2,2", "3,3,3,3", "4,4,4,4"},
                    0,
                    0},
        FramingCase{"WrongFieldCountSplitOverReads",
                    {"RX: 1,2,3,4,", "5\n", "\rRX: 5,6,7,8\n\rRX: 1,2", "\n\rRX: 6,6,6,6\n\r"},
                    {"5,6,7,8", "6,6,6,6"},
                    0,
                    0},
        FramingCase{
            "BlanksAroundFieldsArePassedOn", {"RX:  12, 3 ,4,5 \n\r"}, {" 12, 3 ,4,5 "}, 0, 0},
        FramingCase{"MarkerInsidePayload", {"RX: RX: 1,2,3,4\n\r"}, {}, 1, 0},
        FramingCase{"LongPayloadIsDroppedAndParsingGoesOn",
                    {"RX: 1,2,3," + kLong + "\n\rRX: 5,6,7,8\n\r"},
                    {"5,6,7,8"},
                    0,
                    0},
        FramingCase{
            "LongPayloadSplitOverReads",
            {"RX: 1,2,3,", kLong.substr(0, 40000), kLong.substr(40000) + "\n", "\rRX: 5,6,7,8\n\r"},
            {"5,6,7,8"},
            0,
            0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(IntakeTest, PayloadOfExactlyTheLimitIsStillTested) {
    // 65,536 bytes with three commas: tested like any other; one huge field is out of range.
    const std::string field(kMaxPayload - 6, '7');
    Feed("RX: 1,2,3," + field.substr(0, 30000));
    Feed(field.substr(30000) + "\n");
    Feed("\rRX: 5,6,7,8\n\r");
    EXPECT_EQ(intake.lErrors(), 1);
    EXPECT_EQ(accepted, (std::vector<std::string>{"5,6,7,8"}));
}

TEST_F(IntakeTest, DiscardableTextIsCountedNotKept) {
    // Marker-less text: the length is shown, a few bytes are kept.
    const std::string junk(1 << 20, 'q');
    for (int i = 0; i < 16; ++i) Feed(junk);
    EXPECT_EQ(intake.sBuffer().size(), 16LL << 20);
    EXPECT_LE(intake.sBuffer().HeldBytes(), 3U);
    // A marker split over the end of that text still counts.
    Feed("RX");
    Feed(": 1,2,3,4\n\r");
    EXPECT_EQ(accepted.size(), 1U);
    EXPECT_EQ(intake.sBuffer().size(), 0);

    // A never-terminated CR LF reader: once a fourth comma arrives nothing more is kept.
    for (int i = 0; i < 100000; ++i) Feed("RX: 1,2,3,4\r\n");
    EXPECT_EQ(intake.sBuffer().size(), 1300000);
    EXPECT_LE(intake.sBuffer().HeldBytes(), 16U);
    const auto tick = Feed("\n\rRX: 8,8,8,8\n\r");
    EXPECT_EQ(accepted.size(), 2U);  // the endless payload was dropped, the next one taken
    EXPECT_EQ(tick.status, Status(2, 0, 0));

    // A payload without commas is kept only up to the limit, then only counted.
    Feed("RX: ");
    EXPECT_EQ(accepted.size(), 2U);
    for (int i = 0; i < 15; ++i) Feed(std::string(4096, '5'));
    EXPECT_EQ(intake.sBuffer().HeldBytes(), 15U * 4096);
    for (int i = 0; i < 64; ++i) Feed(std::string(4096, '5'));
    EXPECT_EQ(intake.sBuffer().size(), 4 + 79 * 4096);
    EXPECT_LE(intake.sBuffer().HeldBytes(), 16U);
}

TEST_F(IntakeTest, EveryTickConsumesEveryCompleteReport) {
    // Alternating five-field and good reports, cut at uneven places: after each tick only
    // the bytes after the last terminator remain, and every good report so far is taken.
    std::string stream;
    std::vector<std::size_t> goodEnds;
    for (int i = 0; i < 5000; ++i) {
        stream += "RX: " + std::to_string(i) + ",1,2,3,4\n\r";
        stream += "RX: " + std::to_string(i) + ",1,2,3\n\r";
        goodEnds.push_back(stream.size());
    }
    std::size_t fed = 0;
    for (std::size_t step = 1; fed < stream.size(); step = step * 7 % 97 + 1) {
        Feed(std::string_view(stream).substr(fed, step));
        fed = std::min(stream.size(), fed + step);
        const std::size_t lastEnd = fed < 2 ? std::string::npos : stream.rfind("\n\r", fed - 2);
        const std::size_t rest = fed - (lastEnd == std::string::npos ? 0 : lastEnd + 2);
        ASSERT_EQ(intake.sBuffer().size(), static_cast<std::int64_t>(rest)) << "after " << fed;
        ASSERT_LE(intake.sBuffer().HeldBytes(), rest);
        const auto good =
            std::upper_bound(goodEnds.begin(), goodEnds.end(), fed) - goodEnds.begin();
        ASSERT_EQ(accepted.size(), static_cast<std::size_t>(good)) << "after " << fed;
    }
    EXPECT_EQ(intake.dPackets(), 5000.0);
    EXPECT_EQ(intake.lErrors(), 0);
}

TEST_F(IntakeTest, LogsAcceptedReportsWhileTheFlagIsOn) {
    char dir[] = "/tmp/veltora-intake-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/veltora.log";
    PacketIntake logged(clock, PacketLog(path));
    logged.CheckBuffer(link, true);
    link.Receive("RX: 1,1,1,1\n\r");
    logged.CheckBuffer(link, false);
    link.Receive("RX: 2,2,2,2\n\rRX: 3,x,3,3\n\rjunk RX: 4,4,4");
    logged.CheckBuffer(link, true);
    link.Receive("\n\r");
    logged.CheckBuffer(link, true);
    const std::string content = Slurp(path);
    // Only what was accepted while logging: not "1,1,1,1" (flag off), not the rejected
    // "3,x,3,3", not the three-field "4,4,4".
    EXPECT_EQ(content, PacketLog::FormatLine("2,2,2,2", clock.Now().wallMs));
    std::remove(path.c_str());
    ::rmdir(dir);
}

TEST_F(IntakeTest, LogFailureIsReportedOnceAndTheReportsStillCount) {
    PacketIntake broken(clock, PacketLog("/nonexistent-dir/veltora.log"));
    link.Receive("RX: 1,1,1,1\n\rRX: 2,2,2,2\n\r");
    const auto tick = broken.CheckBuffer(link, true);
    ASSERT_TRUE(tick.logFailure.has_value());
    EXPECT_NE(tick.logFailure->find("/nonexistent-dir/veltora.log"), std::string::npos);
    EXPECT_NE(tick.logFailure->find("No such file or directory"), std::string::npos);
    EXPECT_EQ(broken.dPackets(), 2.0);
    EXPECT_EQ(broken.rsTags().RecordCount(), 2U);
}

TEST_F(IntakeTest, NothingIsLoggedAfterAFailedWriteInTheSameTick) {
    // A one-page file system: the long report's line cannot fit, the short ones can.
    char dir[] = "/tmp/veltora-full-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=4k") != 0) {
        ::rmdir(dir);
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    const std::string path = std::string(dir) + "/veltora.log";
    PacketIntake logged(clock, PacketLog(path));
    logged.dbBuildRS();
    const std::string longReport = "RX: 1,1,1," + std::string(6000, ' ') + "1\n\r";
    link.Receive(longReport + "RX: 2,2,2,2\n\r");
    const auto failed = logged.CheckBuffer(link, true);
    EXPECT_TRUE(failed.logFailure.has_value());
    EXPECT_EQ(logged.dPackets(), 2.0);
    EXPECT_EQ(Slurp(path), "");

    // The short line does fit: a later tick with logging on writes it.
    link.Receive("RX: 3,3,3,3\n\r");
    const auto next = logged.CheckBuffer(link, true);
    EXPECT_FALSE(next.logFailure.has_value());
    EXPECT_EQ(Slurp(path), PacketLog::FormatLine("3,3,3,3", clock.Now().wallMs));
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
}

TEST_F(IntakeTest, BytesOfEveryValuePassThroughUnchanged) {
    std::string odd = "RX: ";
    odd += std::string("\0\x80\xff", 3);
    odd += ",1,1,1\n\r";
    Feed(odd);
    EXPECT_EQ(intake.lErrors(), 1);
    Feed(std::string("\0\xfe RX: 3,3,3,3\n\r", 16));
    EXPECT_EQ(accepted, (std::vector<std::string>{"3,3,3,3"}));
}

}  // namespace
}  // namespace veltora
