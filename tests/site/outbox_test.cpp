#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/site_outbox.h"

namespace veltora {
namespace {

// What the outbox hands over, in order: "m:<payload>" for a move, "t:<tag>" for a place.
std::vector<std::string> Drain(SiteOutbox& box) {
    std::vector<std::string> out;
    while (const std::optional<SiteOutbox::Item> item = box.Take())
        out.push_back(item->move ? "m:" + *item->move : "t:" + std::to_string(item->tag));
    return out;
}

TEST(SiteOutbox, MovesGoFirstThenMovedTagsThenTheRest) {
    SiteOutbox box;
    for (int tag = 1; tag <= 3; ++tag) box.MarkPlace(tag, false);  // first placements
    box.MarkPlace(9, true);                                        // a tag that moved
    box.AddMove("a");
    box.MarkPlace(2, true);  // a first-placed tag moves before its place went
    box.AddMove("b");
    EXPECT_EQ(Drain(box), (std::vector<std::string>{"m:a", "m:b", "t:9", "t:2", "t:1", "t:3"}));
    EXPECT_TRUE(box.Empty());
}

TEST(SiteOutbox, ATagWaitingIsSentOnceHoweverOftenItChanges) {
    SiteOutbox box;
    box.MarkPlace(5, false);
    box.MarkPlace(5, false);
    box.MarkPlace(5, true);
    box.MarkPlace(5, false);  // no step back to the late line
    box.MarkPlace(6, true);
    box.MarkPlace(6, true);
    EXPECT_EQ(box.PlacesWaiting(), 2u);
    EXPECT_EQ(Drain(box), (std::vector<std::string>{"t:5", "t:6"}));
}

TEST(SiteOutbox, ATagMarkedAgainAfterItsPlaceWentIsSentAgainOnce) {
    SiteOutbox box;
    box.MarkPlace(1, false);
    box.MarkPlace(2, false);
    box.MarkPlace(1, true);
    ASSERT_EQ(box.Take()->tag, 1);  // its old late entry still waits ahead of 2 ...
    box.MarkPlace(1, false);        // ... when it is marked anew
    EXPECT_EQ(Drain(box), (std::vector<std::string>{"t:1", "t:2"}));
}

TEST(SiteOutbox, MovesPastTheCapDropTheOldest) {
    SiteOutbox box(2);
    box.AddMove("a");
    box.AddMove("b");
    box.AddMove("c");
    EXPECT_EQ(box.DroppedMoves(), 1u);
    EXPECT_EQ(Drain(box), (std::vector<std::string>{"m:b", "m:c"}));
}

}  // namespace
}  // namespace veltora
