// The simulated reader's traffic, read back through the receive tick.

#include "tools/sim/reader_traffic.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "intake/packet_intake.h"
#include "tests/support/test_support.h"

namespace veltora::sim {
namespace {

// One hearing of a tag, kept in sending order, so neighbours in a tag's list are consecutive
// hearings and their differences can be checked.
struct Heard {
    std::int64_t dueMs;
    std::int64_t frame;
    int strength;
};

// Runs `bytes` through the receive tick in pieces of `piece` bytes: every tick consumes
// every report its bytes complete, so nothing is left to drain. Returns the payloads
// accepted, in order.
std::vector<std::string> Accepted(const std::string& bytes, PacketIntake& intake,
                                  std::size_t piece = 1000) {
    testing::FakeLink link;
    std::vector<std::string> payloads;
    // The observer refers to the local `payloads`, so each caller passes a fresh intake and feeds
    // it through this one call.
    intake.AddPacketObserver([&](const PacketFields& fields, const ClockReading&) {
        payloads.emplace_back(fields.Payload);
    });
    // Pieces are cut by count alone, so a cut may fall inside a marker, a number or a terminator
    // and the intake has to join reports across ticks. The last piece may be shorter, since substr
    // stops at the end of the text. `piece` must be above zero or the loop never advances.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        link.Receive(std::string_view(bytes).substr(at, piece));
        intake.CheckBuffer(link, false);
    }
    return payloads;
}

// The numbers of an intact report; fewer than four when it is not one.
std::vector<std::int64_t> Fields(const std::string& report) {
    std::vector<std::int64_t> fields;
    // Skips the 4 bytes of "RX: " and leaves out the 2 of "\n\r", so the report must begin with
    // its marker and hold at least 6 bytes. "RX: 7,12,90,0\n\r" gives 7, 12, 90 and 0.
    const char* p = report.data() + 4;
    const char* end = report.data() + report.size() - 2;
    while (p < end && fields.size() < 4) {
        std::int64_t value = 0;
        const auto res = std::from_chars(p, end, value);
        if (res.ec != std::errc()) break;
        fields.push_back(value);
        // Steps over one byte without checking that it is a comma; the caller makes up for that by
        // rebuilding the text from the numbers. After the last number p is one past `end`, still
        // inside the string, and the loop stops.
        p = res.ptr + 1;
    }
    return fields;
}

// Needs a marker and a terminator at the very end, so callers pass intact reports only. Stray
// bytes before the marker are skipped: for "xRX: 1,2,3,4\n\r" start is 1 and the length is 14 - 1
// - 6 = 7, which is "1,2,3,4".
std::string PayloadOf(const std::string& report) {
    const auto start = report.find("RX: ");
    return report.substr(start + 4, report.size() - start - 6);
}

TEST(ReaderTraffic, SameSeedSameBytesOtherSeedOther) {
    TrafficOptions options;
    options.badPercent = 10;
    options.seed = 99;
    const std::string a = Generate(options, 200'000);
    EXPECT_EQ(a, Generate(options, 200'000));
    options.seed = 100;
    EXPECT_NE(a, Generate(options, 200'000));
}

// Transmissions are added until the text reaches 50,000 bytes, so the last one may run past that
// size but is never cut. Generate must stop at the same transmission and report the same intact
// count as a ReaderTraffic with equal options.
TEST(ReaderTraffic, GenerateIsWholeTransmissionsOfNext) {
    TrafficOptions options;
    options.badPercent = 30;
    ReaderTraffic traffic(options);
    std::string joined;
    while (joined.size() < 50'000) joined += traffic.Next().bytes;
    std::uint64_t intact = 0;
    EXPECT_EQ(Generate(options, 50'000, &intact), joined);
    EXPECT_EQ(intact, traffic.IntactSent());
    // With 30 percent damage some transmissions must not be intact, so the two counters have to
    // differ.
    EXPECT_LT(traffic.IntactSent(), traffic.Sent());
}

TEST(ReaderTraffic, UndamagedTrafficIsAllCountedWithTagsBehavingLikeTags) {
    TrafficOptions options;
    options.tags = 12;
    options.periodMs = 100;
    options.seed = 5;
    ReaderTraffic traffic(options);
    std::string bytes;
    std::map<std::int64_t, std::vector<Heard>> byTag;
    std::int64_t lastDue = 0;
    for (int i = 0; i < 30'000; ++i) {
        const Report report = traffic.Next();
        ASSERT_TRUE(report.intact);
        // Due times may repeat between tags but must not step back, whichever tag is sending.
        ASSERT_GE(report.dueMs, lastDue);
        lastDue = report.dueMs;
        bytes += report.bytes;
        const std::vector<std::int64_t> fields = Fields(report.bytes);
        ASSERT_EQ(fields.size(), 4u) << report.bytes;
        const std::int64_t tag = fields[0];
        const std::int64_t frame = fields[1];
        const int strength = static_cast<int>(fields[2]);
        // Writing the report again from its numbers proves the exact form: no leading zeros,
        // spaces, extra fields or stray bytes, which Fields alone would let through.
        ASSERT_EQ(report.bytes, "RX: " + std::to_string(tag) + "," + std::to_string(frame) + "," +
                                    std::to_string(strength) + "," + std::to_string(fields[3]) +
                                    "\n\r");
        byTag[tag].push_back({report.dueMs, frame, strength});
    }
    EXPECT_EQ(byTag.size(), 12u);
    // Both must turn up at least once in the 30,000 reports: a frame number that jumps though the
    // tag was heard one period later, and a silence longer than 3 s, which is 30 periods here.
    bool skippedFrame = false;
    bool silence = false;
    for (const auto& [tag, heard] : byTag) {
        for (std::size_t k = 1; k < heard.size(); ++k) {
            const std::int64_t gap = heard[k].dueMs - heard[k - 1].dueMs;
            // Each tag keeps to its own grid of periods even across a silence: 100 or 4,300 ms
            // passes, 150 ms does not. A gap of zero would pass too, so it is the growing frame
            // number below that rules out a repeated report.
            EXPECT_EQ(gap % options.periodMs, 0) << tag;
            EXPECT_GT(heard[k].frame, heard[k - 1].frame) << tag;
            // The strength wanders in small steps within its band.
            if (gap == options.periodMs) {
                EXPECT_LE(std::abs(heard[k].strength - heard[k - 1].strength), 2) << tag;
            }
            EXPECT_GT(heard[k].strength, 0);
            EXPECT_LT(heard[k].strength, 128);
            if (gap == options.periodMs && heard[k].frame - heard[k - 1].frame > 1)
                skippedFrame = true;
            if (gap > 3000) silence = true;
        }
    }
    EXPECT_TRUE(skippedFrame);
    EXPECT_TRUE(silence);

    testing::FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));
    Accepted(bytes, intake);
    // Undamaged traffic gives the intake nothing to reject: the count equals the number of reports
    // sent, and the 12 tags make 12 records.
    EXPECT_EQ(intake.dPackets(), 30'000.0);
    EXPECT_EQ(intake.lErrors(), 0);
    EXPECT_EQ(intake.rsTags().RecordCount(), 12u);
}

TEST(ReaderTraffic, WithoutSilencesEveryTagIsHeardEveryPeriod) {
    TrafficOptions options;
    options.tags = 5;
    options.periodMs = 50;
    options.silences = false;
    ReaderTraffic traffic(options);
    std::map<std::string, std::int64_t> lastDue;
    for (int i = 0; i < 20'000; ++i) {
        const Report report = traffic.Next();
        // The text up to the first comma, such as "RX: 7", identifies the tag well enough as a map
        // key, so nothing is parsed.
        const std::string tag = report.bytes.substr(0, report.bytes.find(','));
        // The first hearing has no predecessor; without this check operator[] would supply a due
        // time of 0 and the difference would be meaningless.
        if (lastDue.count(tag) != 0) {
            ASSERT_EQ(report.dueMs - lastDue[tag], 50) << tag;
        }
        lastDue[tag] = report.dueMs;
    }
}

// With visits each tag is heard every period while there, and for whole stays and
// absences of the lengths asked, over and over; the same seed comes and goes the same way.
TEST(ReaderTraffic, VisitsComeAndGoForStretchesOfTheLengthsAsked) {
    TrafficOptions options;
    options.tags = 6;
    options.periodMs = 100;
    options.silences = false;
    options.visits = true;
    options.stayMinMs = 2'000;
    options.stayMaxMs = 5'000;
    options.awayMinMs = 3'000;
    options.awayMaxMs = 6'000;
    // Runs ten simulated minutes for one seed and returns the stretches. Only the seed changes
    // between calls, so any difference in the result comes from it.
    const auto stretches = [&](std::uint64_t seed) {
        options.seed = seed;
        ReaderTraffic traffic(options);
        // Per tag: the [first, last] due time of each stretch heard.
        std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> heard;
        for (;;) {
            const Report report = traffic.Next();
            // Next is called without end, so the due time is what stops the run; the first report
            // past the limit is thrown away.
            if (report.dueMs > 600'000) break;
            auto& tag = heard[report.bytes.substr(0, report.bytes.find(','))];
            // A report exactly one period after the last extends the stretch, and any other
            // distance starts a new one. With a period of 100, due times 100, 200, 300 and 4300
            // give [100, 300] and [4300, 4300].
            if (!tag.empty() && report.dueMs - tag.back().second == options.periodMs)
                tag.back().second = report.dueMs;
            else
                tag.emplace_back(report.dueMs, report.dueMs);
        }
        return heard;
    };
    const auto heard = stretches(3);
    ASSERT_EQ(heard.size(), 6u);
    for (const auto& [tag, stays] : heard) {
        // Ten minutes of 5 to 11 s cycles: dozens of visits each.
        EXPECT_GE(stays.size(), 50u) << tag;
        for (std::size_t i = 0; i < stays.size(); ++i) {
            // The first and last stays are cut by the start and the end of the run.
            const std::int64_t stay = stays[i].second - stays[i].first + options.periodMs;
            // One period is added to each stay because the last report covers the period that
            // follows it: reports from 0 to 1,900 ms make a stay of 2,000.
            if (i > 0 && i + 1 < stays.size()) {
                EXPECT_GE(stay, options.stayMinMs) << tag << " stay " << i;
                EXPECT_LE(stay, options.stayMaxMs + options.periodMs) << tag << " stay " << i;
            }
            if (i > 0) {
                // The period already counted in the stay is taken off here. A last report at 2,000
                // and the next at 5,000 give 2,900, the lowest value allowed, so the limits leave
                // one period of slack for reports falling on the tag's grid.
                const std::int64_t away = stays[i].first - stays[i - 1].second - options.periodMs;
                EXPECT_GE(away, options.awayMinMs - options.periodMs) << tag << " away " << i;
                EXPECT_LE(away, options.awayMaxMs + options.periodMs) << tag << " away " << i;
            }
        }
    }
    EXPECT_EQ(stretches(3), heard);
    EXPECT_NE(stretches(4), heard);
}

// Whatever the damage, the monitor never counts a report that was not sent intact, and
// the damage shows in its error count and in reports it has to drop.
class DamagedTraffic : public ::testing::TestWithParam<double> {};

TEST_P(DamagedTraffic, OnlyIntactReportsAreAccepted) {
    TrafficOptions options;
    options.badPercent = GetParam();
    options.seed = 3;
    ReaderTraffic traffic(options);
    std::string bytes;
    // A multiset, because equal payloads may be sent more than once. Each accepted payload removes
    // one copy, so accepting a report more often than it was sent fails as well.
    std::multiset<std::string> intact;
    for (int i = 0; i < 20'000; ++i) {
        const Report report = traffic.Next();
        bytes += report.bytes;
        if (report.intact) intact.insert(PayloadOf(report.bytes));
    }
    ASSERT_EQ(intact.size(), traffic.IntactSent());

    testing::FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));
    for (const std::string& payload : Accepted(bytes, intake, 777)) {
        const auto hit = intact.find(payload);
        ASSERT_NE(hit, intact.end()) << "accepted a damaged report: " << payload;
        intact.erase(hit);
    }
    const double damaged = 20'000.0 - static_cast<double>(traffic.IntactSent());
    // The lower bound is half the share asked for: 200 reports at 2 percent, 10,000 at 100
    // percent.
    EXPECT_GT(damaged, 20'000.0 * GetParam() / 100.0 * 0.5);  // stray bytes leave reports intact
    EXPECT_GT(intake.lErrors(), 0);
    // Some intact reports were swallowed by a neighbour that lost its terminator.
    EXPECT_FALSE(intact.empty());
}

// Leaving aside the reports swallowed by an open one before them, the monitor accepts
// exactly the intact reports, in order: what veltora-sim --record lists.
TEST_P(DamagedTraffic, IntactAndNotSwallowedIsExactlyWhatIsAccepted) {
    TrafficOptions options;
    options.badPercent = GetParam();
    options.seed = 5;
    ReaderTraffic traffic(options);
    std::string bytes;
    std::vector<std::string> expected;
    // Whether the line so far ends inside a report that has begun but not been terminated; nothing
    // has been sent yet, so it starts closed.
    bool open = false;
    int swallowed = 0;
    for (int i = 0; i < 20'000; ++i) {
        const Report report = traffic.Next();
        bytes += report.bytes;
        if (report.intact && open) ++swallowed;
        if (report.intact && !open) expected.push_back(PayloadOf(report.bytes));
        // Updated only after the two checks above, which need the state left by the transmissions
        // before this one. An intact report that was swallowed still brings its terminator, so it
        // closes the line and the next intact report is expected again.
        open = LeavesReportOpen(report.bytes, open);
    }
    EXPECT_GT(swallowed, 0);
    testing::FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));
    EXPECT_EQ(Accepted(bytes, intake, 777), expected);
}

TEST(ReaderTraffic, LineIsOpenAfterAMarkerWithoutATerminator) {
    struct Case {
        const char* bytes;
        bool openBefore;
        bool open;
    };
    // The state follows the last marker or terminator in the bytes. "\n\rRX: 1" ends open because
    // its terminator comes before the marker, "R\n\r" closes an open line without any marker, a
    // lone "\n" closes nothing, and "x" leaves the state as it was.
    for (const Case& c :
         {Case{"RX: 1,2,3,4\n\r", false, false}, Case{"RX: 1,2,3,4\n\r", true, false},
          Case{"RX: 1,2,3,4\n", false, true}, Case{"RX: 1,2,3,4", false, true},
          Case{"\n\rRX: 1", false, true}, Case{"R\n\r", true, false}, Case{"x", true, true},
          Case{"x", false, false}}) {
        EXPECT_EQ(LeavesReportOpen(c.bytes, c.openBefore), c.open)
            << c.bytes << " " << c.openBefore;
    }
}

// At 100 percent there are still intact reports, those behind stray bytes, and both tests need
// some: one expects leftovers in its multiset, the other swallowed reports.
INSTANTIATE_TEST_SUITE_P(Share, DamagedTraffic, ::testing::Values(2.0, 25.0, 100.0));

TEST(ReaderTraffic, StrayBytesCoverEveryValueButNeverFormAMarkerOrTerminator) {
    TrafficOptions options;
    options.badPercent = 100;
    ReaderTraffic traffic(options);
    std::set<unsigned char> seen;
    int strays = 0;
    for (int i = 0; i < 20'000; ++i) {
        const Report report = traffic.Next();
        const auto marker = report.bytes.find("RX: ");
        // Only a marker found after the first byte means stray bytes in front of a report; at 0
        // there are none, and without a marker the damage is of another kind.
        if (marker == 0 || marker == std::string::npos) continue;
        ++strays;
        ASSERT_TRUE(report.intact);
        const std::string stray = report.bytes.substr(0, marker);
        EXPECT_EQ(stray.find("\n\r"), std::string::npos);
        // A transmission before this one may end in a lone "\n", and a leading "\r" here would
        // complete its terminator across the boundary.
        EXPECT_NE(stray.front(), '\r');
        for (const char c : stray) seen.insert(static_cast<unsigned char>(c));
    }
    EXPECT_GT(strays, 1000);
    // Six of the 256 byte values may be absent by chance, but the two ends, 0x00 and 0xFF, are
    // required by name below.
    EXPECT_GE(seen.size(), 250u);
    EXPECT_EQ(seen.count(0x00), 1u);
    EXPECT_EQ(seen.count(0xFF), 1u);
}

TEST(ReaderTraffic, OptionsOutOfRangeAreClamped) {
    TrafficOptions options;
    options.tags = 0;
    options.periodMs = -5;
    // NaN compares false with every bound, so an ordinary range check can let it through; here it
    // must mean no damage at all.
    options.badPercent = std::nan("");
    ReaderTraffic traffic(options);
    std::string first;
    for (int i = 0; i < 50; ++i) {
        const Report report = traffic.Next();
        EXPECT_TRUE(report.intact);
        // Zero tags becomes one and a period of -5 becomes 1 ms, so report i is due at exactly i.
        EXPECT_EQ(report.dueMs, i);  // one tag, every millisecond
        const std::string tag = report.bytes.substr(0, report.bytes.find(','));
        if (i == 0) first = tag;
        EXPECT_EQ(tag, first);
    }

    options.tags = 3;
    options.periodMs = 10;
    // 1000 percent must act like 100: every transmission is damaged in some way.
    options.badPercent = 1000;
    ReaderTraffic allBad(options);
    for (int i = 0; i < 2000; ++i) {
        const Report report = allBad.Next();
        // Only reports behind stray bytes arrive intact when everything is damaged.
        const auto marker = report.bytes.find("RX: ");
        EXPECT_EQ(report.intact, marker != std::string::npos && marker > 0) << report.bytes;
    }
}

}  // namespace
}  // namespace veltora::sim
