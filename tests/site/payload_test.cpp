#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "site/site_json.h"
#include "site/site_payload.h"
#include "site/site_picture.h"

namespace veltora {
namespace {

// What ParseHeard makes of a payload: "ok N" with N tags, or the kind of refusal.
std::string HeardVerdict(const std::string& payload) {
    const auto heard = ParseHeard(payload);
    if (const auto* h = std::get_if<HeardPayload>(&heard))
        return "ok " + std::to_string(h->tags.size());
    return BadInputText(std::get<BadInput>(heard));
}

struct HeardCase {
    const char* name;
    std::string payload;
    const char* verdict;
};

class HeardPayloadTest : public ::testing::TestWithParam<HeardCase> {};

TEST_P(HeardPayloadTest, AcceptsOrSaysWhy) {
    EXPECT_EQ(HeardVerdict(GetParam().payload), GetParam().verdict);
}

std::string ManyTags(int n) {
    std::string json = "{\"v\":1,\"tags\":[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) json += ',';
        json += "{\"tag\":" + std::to_string(i) + ",\"reports\":1}";
    }
    return json + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeardPayloadTest,
    ::testing::Values(
        HeardCase{"Plain",
                  R"({"v":1,"reader":"hall","tags":[{"tag":12,"reports":3,"strength":7}]})",
                  "ok 1"},
        HeardCase{"BlanksAndNoStrength", " {\"tags\" : [ {\"reports\":1,\"tag\":-4} ] ,\"v\":1}\n",
                  "ok 1"},
        HeardCase{"ATagTwiceCountsOnce",
                  R"({"v":1,"tags":[{"tag":1,"reports":1},{"tag":1,"reports":2}]})", "ok 1"},
        HeardCase{"Empty", R"({"v":1,"tags":[]})", "ok 0"},
        HeardCase{"NotJson", "tag 12 heard", "not JSON"},
        HeardCase{"TextAfter", R"({"v":1,"tags":[]} x)", "not JSON"},
        HeardCase{"Truncated", R"({"v":1,"tags":[{"tag":1)", "not JSON"},
        HeardCase{"LoneSurrogate", R"({"v":1,"reader":"\ud800","tags":[]})", "not JSON"},
        HeardCase{"DeepNesting", std::string(100000, '['), "not JSON"},
        HeardCase{"NoVersion", R"({"tags":[]})", "an unknown version"},
        HeardCase{"VersionTwo", R"({"v":2,"tags":[]})", "an unknown version"},
        HeardCase{"VersionAsText", R"({"v":"1","tags":[]})", "an unknown version"},
        HeardCase{"AnArray", "[1,2]", "not the expected shape"},
        HeardCase{"NoTags", R"({"v":1})", "not the expected shape"},
        HeardCase{"FractionalTag", R"({"v":1,"tags":[{"tag":1.5,"reports":1}]})",
                  "not the expected shape"},
        HeardCase{"TagOver64Bits", R"({"v":1,"tags":[{"tag":9223372036854775808,"reports":1}]})",
                  "not the expected shape"},
        HeardCase{"NoReports", R"({"v":1,"tags":[{"tag":1,"reports":0}]})",
                  "not the expected shape"},
        HeardCase{"ReaderNotText", R"({"v":1,"reader":5,"tags":[]})", "not the expected shape"},
        HeardCase{"JustUnderTheTagLimit", ManyTags(4096), "ok 4096"},
        HeardCase{"TenThousandTags", ManyTags(10000), "too many tags"},
        HeardCase{"OverOneMiB",
                  "{\"v\":1,\"reader\":\"" + std::string(1024 * 1024, 'a') + "\",\"tags\":[]}",
                  "over 1 MiB"}),
    [](const ::testing::TestParamInfo<HeardCase>& p) { return std::string(p.param.name); });

TEST(SiteJsonTest, ReadsEscapesAndNumbersWithoutTheLocale) {
    const auto doc = ParseJson(R"({"s":"a\"\\\/\n\u00e9\ud83d\ude00","n":-12,"e":1e2,"z":0})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("s")->String(), std::string_view("a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_EQ(doc->Find("n")->Integer(), -12);
    EXPECT_EQ(doc->Find("e")->Integer(), std::nullopt);  // a number, but not written whole
    EXPECT_EQ(doc->Find("z")->Integer(), 0);
    EXPECT_FALSE(ParseJson("01"));
    EXPECT_FALSE(ParseJson("-"));
    EXPECT_FALSE(ParseJson("1."));
    EXPECT_FALSE(ParseJson("\"\t\""));  // a control character unescaped
}

struct TopicCase {
    const char* topic;
    const char* reader;  // empty: not a monitor's topic the site reads
    SiteTopic kind;
};

TEST(SiteTopicTest, SplitsAMonitorsTopicsAndNothingElse) {
    const TopicCase cases[] = {
        {"veltora/door-pc/ttyUSB0/heard", "veltora/door-pc/ttyUSB0", SiteTopic::Heard},
        {"veltora/hall/status", "veltora/hall", SiteTopic::Status},
        {"veltora/a/b/c/state", "veltora/a/b/c", SiteTopic::State},
        {"veltora/hall/tags", "veltora/hall", SiteTopic::Tags},
        {"veltora/hall/event", "veltora/hall", SiteTopic::Event},
        {"veltora/hall/report", "", SiteTopic::Heard},
        {"veltora/heard", "", SiteTopic::Heard},
        {"veltoraX/hall/heard", "", SiteTopic::Heard},
        {"other/hall/heard", "", SiteTopic::Heard},
    };
    for (const TopicCase& c : cases) {
        const auto parts = SplitTopic(c.topic, "veltora");
        if (*c.reader == '\0') {
            EXPECT_FALSE(parts) << c.topic;
            continue;
        }
        ASSERT_TRUE(parts) << c.topic;
        EXPECT_EQ(parts->reader, c.reader) << c.topic;
        EXPECT_EQ(parts->kind, c.kind) << c.topic;
    }
}

// Bad input is counted by kind and changes nothing; the site keeps no more readers and
// tags than its limits, however many a publisher invents.
TEST(SiteBadInputTest, CountsByKindAndKeepsWithinItsLimits) {
    WhereSettings settings;
    settings.maxReaders = 2;
    settings.maxTags = 3;
    SitePicture site(settings);
    const SiteTime t{1000, 1000};
    site.OnMessage("veltora/a", SiteTopic::Heard, "not json", t);
    site.OnMessage("veltora/a", SiteTopic::Heard, R"({"v":9,"tags":[]})", t);
    site.OnMessage("veltora/a", SiteTopic::Status, R"({"errors":1})", t);  // no link
    site.OnMessage("veltora/a", SiteTopic::State, "maybe", t);
    site.OnMessage("veltora/a", SiteTopic::Heard, ManyTags(10000), t);
    EXPECT_EQ(site.BadCount(BadInput::NotJson), 1u);
    EXPECT_EQ(site.BadCount(BadInput::UnknownVersion), 1u);
    EXPECT_EQ(site.BadCount(BadInput::Malformed), 2u);
    EXPECT_EQ(site.BadCount(BadInput::TooManyTags), 1u);
    EXPECT_EQ(site.TagCount(), 0u);
    EXPECT_TRUE(site.Readers().empty());  // nothing usable came from it

    site.OnMessage("veltora/a", SiteTopic::Heard, ManyTags(5), t);
    EXPECT_EQ(site.TagCount(), 3u);
    EXPECT_EQ(site.BadCount(BadInput::SiteFull), 2u);
    site.OnMessage("veltora/b", SiteTopic::State, "online", t);
    site.OnMessage("veltora/c", SiteTopic::State, "online", t);  // the third reader
    EXPECT_EQ(site.Readers().size(), 2u);
    EXPECT_EQ(site.BadCount(BadInput::SiteFull), 3u);
}

TEST(SiteReaderTest, KeepsEachReadersFigures) {
    SitePicture site;
    const SiteTime t{5000, 1797932533000};
    site.OnMessage("veltora/pc/ttyUSB0", SiteTopic::State, "online", t);
    site.OnMessage("veltora/pc/ttyUSB0", SiteTopic::Status,
                   R"({"packets":9,"errors":2,"link":"gone","host":"pc","device":"/dev/ttyUSB0"})",
                   t);
    site.OnMessage("veltora/pc/ttyUSB0", SiteTopic::Tags,
                   R"({"found":3,"active":[{"tag":1},{"tag":2}]})", t);
    site.OnMessage(
        "veltora/pc/ttyUSB0", SiteTopic::Heard,
        R"({"v":1,"reader":"hall","tags":[{"tag":1,"reports":3},{"tag":2,"reports":4}]})", t);
    ASSERT_EQ(site.Readers().size(), 1u);
    const SiteReader& r = site.Readers()[0];
    EXPECT_EQ(r.name, "hall");
    EXPECT_EQ(r.host, "pc");
    EXPECT_EQ(r.device, "/dev/ttyUSB0");
    EXPECT_EQ(r.online, true);
    EXPECT_EQ(r.reading, false);
    EXPECT_EQ(r.errors, 2);
    EXPECT_EQ(r.activeTags, 2);
    EXPECT_EQ(r.reportsPerSecond, 7);
    EXPECT_EQ(r.lastSeenWallMs, t.wallMs);
    const auto tag = site.Tag(2);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->where, "hall");
    EXPECT_EQ(tag->sinceWallMs, t.wallMs);
}

// Two monitors calling their readers alike: the second is told apart by its topic, so that a
// move between them says where from and where to.
TEST(SiteReaderTest, TellsReadersOfOneNameApart) {
    WhereSettings settings;
    settings.windowSeconds = 1;
    settings.holdSeconds = 0;
    SitePicture site(settings);
    site.OnMessage("veltora/a/hall", SiteTopic::Heard,
                   R"({"v":1,"reader":"hall","tags":[{"tag":1,"reports":1}]})", {0, 0});
    site.OnMessage("veltora/b/hall", SiteTopic::Heard,
                   R"({"v":1,"reader":"hall","tags":[{"tag":1,"reports":5}]})", {1500, 1500});
    ASSERT_EQ(site.Readers().size(), 2u);
    EXPECT_EQ(site.Readers()[0].name, "hall");
    EXPECT_EQ(site.Readers()[1].name, "veltora/b/hall");
    const std::vector<SiteMove> moves = site.TakeMoves();
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1].from, "hall");
    EXPECT_EQ(moves[1].to, "veltora/b/hall");
}

}  // namespace
}  // namespace veltora
