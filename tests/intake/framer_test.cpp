#include "intake/framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltora {
namespace {

// Every read through the framer; "payload" as the payload, "-" for a dropped report.
std::vector<std::string> Cut(Framer& framer, const std::vector<std::string>& reads) {
    std::vector<std::string> out;
    for (const std::string& read : reads) {
        framer.Feed(read);
        while (const auto report = framer.Next()) {
            out.push_back(report->kind == Framer::Kind::Payload ? std::string(report->payload)
                                                                : std::string("-"));
        }
    }
    return out;
}

TEST(Framer, DropsAPayloadTooLongAndPassesTheRestOn) {
    Framer framer;
    const std::string longest(kMaxPayload, '1');
    const std::string tooLong(kMaxPayload + 1, '1');
    // Too long: dropped. Within one read the fields are the intake's to judge.
    EXPECT_EQ(Cut(framer, {"RX: " + tooLong + "\n\rRX: 1,2,3,4,5\n\rRX: 1,2\n\rRX: \n\r",
                           "RX: " + longest + "\n\r"}),
              (std::vector<std::string>{"-", "1,2,3,4,5", "1,2", "", longest}));
    EXPECT_EQ(framer.size(), 0);
    EXPECT_EQ(framer.HeldBytes(), 0U);
}

TEST(Framer, ReportSpanningReadsComesWholeFromItsCarryBuffer) {
    Framer framer;
    // The terminator split between reads, with a lone LF inside the payload.
    EXPECT_EQ(Cut(framer, {"noise RX: 1,2", "\n,3,4\n", "\rRX: 5,6,7,8\n\rRX: 9"}),
              (std::vector<std::string>{"1,2\n,3,4", "5,6,7,8"}));
    EXPECT_EQ(framer.size(), 5);  // "RX: 9"
    EXPECT_EQ(framer.HeldBytes(), 1U);
    // A payload kept over reads stops being kept once it has a fourth comma.
    EXPECT_EQ(Cut(framer, {",1,2", std::string(1000, ','), "\n\r"}),
              (std::vector<std::string>{"-"}));
    EXPECT_EQ(framer.HeldBytes(), 0U);
}

}  // namespace
}  // namespace veltora
