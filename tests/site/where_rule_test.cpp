#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "site/site_picture.h"

namespace veltora {
namespace {

// One tag (12) heard by readers second after second. Each reader's pattern has a character a
// second: a digit is a heard with that many reports of the tag (0: a heard without it), '.'
// no heard at all, 'x' the reader's Last Will ("offline"). In each second the readers'
// messages come in the order listed, 100 ms apart, and the site ticks at 900 ms.
struct WhereCase {
    const char* name;
    int window, hold, awayAfter;
    std::vector<std::pair<const char*, const char*>> readers;  // name, pattern
    std::vector<const char*> moves;  // "8.1 hall>room": when, from (empty: not placed), to
};

std::string Heard(const char* reader, int reports) {
    std::string json = std::string("{\"v\":1,\"reader\":\"") + reader + "\",\"tags\":[";
    if (reports > 0)
        json += "{\"tag\":12,\"reports\":" + std::to_string(reports) + ",\"strength\":5}";
    return json + "]}";
}

std::vector<std::string> Play(const WhereCase& c) {
    WhereSettings settings;
    settings.windowSeconds = c.window;
    settings.holdSeconds = c.hold;
    settings.awayAfterSeconds = c.awayAfter;
    SitePicture site(settings);
    std::vector<std::string> moves;
    const auto take = [&site, &moves] {
        for (const SiteMove& m : site.TakeMoves()) {
            char when[32];
            std::snprintf(when, sizeof when, "%.1f ", static_cast<double>(m.wallMs) / 1000.0);
            moves.push_back(when + m.from + ">" + m.to);
        }
    };
    std::size_t seconds = 0;
    for (const auto& [name, pattern] : c.readers)
        seconds = std::max(seconds, std::string(pattern).size());
    for (std::size_t t = 0; t < seconds; ++t) {
        for (std::size_t i = 0; i < c.readers.size(); ++i) {
            const auto& [name, pattern] = c.readers[i];
            const std::string p = pattern;
            if (t >= p.size() || p[t] == '.') continue;
            const std::int64_t ms = static_cast<std::int64_t>(t * 1000 + 100 * i);
            const std::string key = std::string("veltora/") + name;
            if (p[t] == 'x') {
                site.OnMessage(key, SiteTopic::State, "offline", {ms, ms});
            } else {
                site.OnMessage(key, SiteTopic::Heard, Heard(name, p[t] - '0'), {ms, ms});
            }
            take();
        }
        const auto tick = static_cast<std::int64_t>(t * 1000 + 900);
        site.Tick({tick, tick});
        take();
    }
    return moves;
}

class WhereRuleTest : public ::testing::TestWithParam<WhereCase> {};

TEST_P(WhereRuleTest, MovesOnlyAsTheRuleSays) {
    const WhereCase& c = GetParam();
    std::vector<std::string> expected(c.moves.begin(), c.moves.end());
    EXPECT_EQ(Play(c), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhereRuleTest,
    ::testing::Values(
        WhereCase{"FirstSightingPlacesAtOnce", 3, 3, 5, {{"hall", "3333"}}, {"0.0 >hall"}},
        // Room leads from 5.1 (hall's last reports leave the window) and stays ahead: after
        // the hold, at 8.1, the tag moves.
        WhereCase{"MovesOnceTheOtherStaysAheadForTheHold",
                  3,
                  3,
                  30,
                  {{"hall", "3333000000"}, {"room", "0000333333"}},
                  {"0.0 >hall", "8.1 hall>room"}},
        // Room ahead from 2.1 to 3.9, shorter than the hold: the tag stays.
        WhereCase{"ABurstShorterThanTheHoldStays",
                  3,
                  3,
                  30,
                  {{"hall", "3333333333"}, {"room", "0099000000"}},
                  {"0.0 >hall"}},
        WhereCase{"AStraySightingNeverMoves",
                  3,
                  3,
                  30,
                  {{"hall", "1111111111"}, {"room", "0000900000"}},
                  {"0.0 >hall"}},
        // Equal counts: the tie goes to whichever spoke last, which changes every second,
        // so neither stays ahead for the hold.
        WhereCase{"EqualReadersNeverFlap",
                  3,
                  3,
                  30,
                  {{"hall", "2222222222222222"}, {"room", "2222222222222222"}},
                  {"0.0 >hall"}},
        // Room leads from 2.1, hall is ahead again at 4.0, room leads again from 5.1: the
        // hold counts from 5.1, not 2.1.
        WhereCase{"TheHoldStartsOverWhenTheCurrentIsAheadAgain",
                  1,
                  3,
                  30,
                  {{"hall", "5511511111"}, {"room", "1155155555"}},
                  {"0.0 >hall", "8.1 hall>room"}},
        // Room and kitchen take turns ahead of hall, two seconds each: never one and the
        // same reader for the hold.
        WhereCase{"ChallengersTakingTurnsNeverMove",
                  1,
                  3,
                  30,
                  {{"hall", "51111111"}, {"room", "15511551"}, {"kitchen", "11155115"}},
                  {"0.0 >hall"}},
        // Room ahead from 1.1 (a tie goes to the latest), then no heard at all: the hold runs
        // out between heards and the tick of 3.9 moves it, long before any count ages.
        WhereCase{"TheHoldRunsOutOnATick",
                  10,
                  2,
                  30,
                  {{"hall", "3........."}, {"room", ".33......."}},
                  {"0.0 >hall", "3.9 hall>room"}},
        // Last heard at 2.0; no count in the window from 5.9; gone once 5 s have passed
        // since, at the tick of 7.9. Heard again, it is placed at once.
        WhereCase{"GoneAfterAwayAndBackAtOnce",
                  3,
                  3,
                  5,
                  {{"hall", "333000000033"}},
                  {"0.0 >hall", "7.9 hall>", "10.0 >hall"}},
        // The hall monitor's Last Will: its tag goes to the reader still hearing it at once.
        WhereCase{"AnOfflineReadersTagGoesToTheOtherAtOnce",
                  3,
                  3,
                  30,
                  {{"hall", "555x.."}, {"room", "111111"}},
                  {"0.0 >hall", "3.0 hall>room"}},
        WhereCase{"AnOfflineReadersTagHeardByNoOtherIsGone",
                  3,
                  3,
                  30,
                  {{"hall", "555x.."}},
                  {"0.0 >hall", "3.0 hall>"}}),
    [](const ::testing::TestParamInfo<WhereCase>& p) { return std::string(p.param.name); });

// A reader's tags are tried first at their places in its last heard: heards in another
// order, with tags dropped, new and listed twice, and another reader's heards in between,
// must still give each tag its own figures.
TEST(SitePictureTest, GivesEachTagItsOwnFiguresWhateverTheOrder) {
    SitePicture site;
    const auto heard = [&site](const char* reader, std::vector<std::pair<int, int>> tags,
                               std::int64_t ms) {
        std::string json = std::string("{\"v\":1,\"reader\":\"") + reader + "\",\"tags\":[";
        for (std::size_t i = 0; i < tags.size(); ++i) {
            json += (i > 0 ? ",{\"tag\":" : "{\"tag\":") + std::to_string(tags[i].first) +
                    ",\"reports\":1,\"strength\":" + std::to_string(tags[i].second) + "}";
        }
        site.OnMessage(std::string("veltora/") + reader, SiteTopic::Heard, json + "]}", {ms, ms});
    };
    const std::vector<std::vector<std::pair<int, int>>> rounds = {
        {{1, 10}, {2, 20}, {3, 30}},
        {{3, 31}, {1, 11}},
        {{2, 22}, {4, 40}, {1, 12}, {3, 33}},
        {{5, 50}, {2, 23}, {5, 51}, {4, 41}},
    };
    std::int64_t ms = 0;
    for (const auto& round : rounds) {
        heard("hall", round, ms += 100);
        // Another reader of two of hall's tags, in its own order: they stay at hall for the
        // hold.
        heard("room", {{3, 1}, {1, 1}}, ms += 100);
        for (const auto& [tag, strength] : round) {
            const auto view = site.Tag(tag);
            ASSERT_TRUE(view) << tag;
            EXPECT_EQ(view->where, "hall") << tag;
            // Listed twice: at its strongest.
            const int expected = tag == 5 ? 51 : strength;
            EXPECT_EQ(view->strength, expected) << tag << " at " << ms;
        }
    }
    EXPECT_EQ(site.TagCount(), 5U);
}

}  // namespace
}  // namespace veltora
