/*
 * Checks how text published by monitors is read, from the JSON and topic parsers up to the picture
 * of the site built from it. A table pins the verdict for single payloads. Two readers of the same
 * payload, ParseHeard and a slower one over a parsed tree, are then turned into strings of one
 * format, so that a plain comparison covers values, order and kind of refusal. The last tests feed
 * messages to a SitePicture and read back its counters, readers and moves. No state is shared
 * between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "site/site_json.h"
#include "site/site_payload.h"
#include "site/site_picture.h"

namespace veltora {
namespace {

// What ParseHeard makes of a payload: "ok N" with N tags, or the kind of refusal.
std::string HeardVerdict(const std::string& payload) {
    // The result holds either a HeardPayload or a BadInput, so once the first is ruled out
    // std::get cannot throw.
    const auto heard = ParseHeard(payload);
    if (const auto* h = std::get_if<HeardPayload>(&heard))
        return "ok " + std::to_string(h->tags.size());
    return BadInputText(std::get<BadInput>(heard));
}

// The payload is a std::string because some cases are built at run time. The verdict may stay a
// plain pointer: it is compared with a std::string, so by content and not by address.
struct HeardCase {
    const char* name;
    std::string payload;
    const char* verdict;
};

class HeardPayloadTest : public ::testing::TestWithParam<HeardCase> {};

TEST_P(HeardPayloadTest, AcceptsOrSaysWhy) {
    EXPECT_EQ(HeardVerdict(GetParam().payload), GetParam().verdict);
}

// Tags run from 0 to n-1, all different, so none are merged and an accepted payload reports
// exactly n. ManyTags(2) lists tags 0 and 1 with one report each.
std::string ManyTags(int n) {
    std::string json = "{\"v\":1,\"tags\":[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) json += ',';
        json += "{\"tag\":" + std::to_string(i) + ",\"reports\":1}";
    }
    return json + "]}";
}

// The name of each case becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores. In OverOneMiB the reader's name alone fills 1 MiB, and the JSON
// around it takes the payload past the limit.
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

// The heard as read from ParseJson's tree: the reader ParseHeard was before it read in one
// pass. Both must agree on every text, good or bad.
std::string HeardByTree(std::string_view payload) {
    // The order of the checks is part of the result, since the first one that fails names the
    // refusal. Size comes before syntax, syntax before version, version before tags: {"v":2} has
    // no tags either, yet it is an unknown version.
    if (payload.size() > kMaxPayloadBytes) return "over 1 MiB";
    const std::optional<JsonValue> doc = ParseJson(payload);
    if (!doc) return "not JSON";
    if (doc->kind != JsonValue::Kind::Object) return "not the expected shape";
    const JsonValue* v = doc->Find("v");
    // An empty optional is unequal to 1, so a version that is not a whole number is refused here
    // along with a wrong one.
    if (v == nullptr || v->Integer() != 1) return "an unknown version";
    const JsonValue* tags = doc->Find("tags");
    if (tags == nullptr || tags->kind != JsonValue::Kind::Array) return "not the expected shape";
    // Counts the entries as listed, before repeats are merged: a list that is too long is refused
    // even if it names one tag over and over.
    if (tags->items.size() > kMaxHeardTags) return "too many tags";
    std::string out = "reader=";
    if (const JsonValue* reader = doc->Find("reader"); reader != nullptr) {
        // A missing reader is fine and leaves the name empty, but one that is present and not text
        // refuses the whole payload.
        if (!reader->String()) return "not the expected shape";
        out += *reader->String();
    }
    std::vector<SiteHeardTag> seen;
    for (const JsonValue& item : tags->items) {
        const JsonValue* tag = item.Find("tag");
        const JsonValue* reports = item.Find("reports");
        const JsonValue* strength = item.Find("strength");
        if (tag == nullptr || reports == nullptr) return "not the expected shape";
        const auto id = tag->Integer();
        const auto count = reports->Integer();
        // A missing strength counts as 0, while one that is present but not a whole number leaves
        // this empty and refuses the payload below.
        const auto level =
            strength != nullptr ? strength->Integer() : std::optional<std::int64_t>(0);
        if (!id || !count || !level || *count < 1) return "not the expected shape";
        // An oversized strength is pulled to the nearest 32-bit value and not refused: 99999999999
        // becomes 2147483647.
        const auto clamped = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(*level, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
        // Searching a vector keeps the tags in the order of their first listing, which the output
        // string shows and ParseHeard has to match.
        auto it = std::find_if(seen.begin(), seen.end(),
                               [&](const SiteHeardTag& t) { return t.tag == *id; });
        if (it == seen.end()) {
            seen.push_back({*id, *count, clamped});
        } else {
            // Adds without overflow by first lowering the old sum to what still leaves room for
            // count. With 9223372036854775807 held and 4 to add, the sum is lowered by 4 and ends
            // at the maximum again. The count is at least 1 here, so the subtraction cannot
            // overflow.
            it->reports =
                std::min(it->reports, std::numeric_limits<std::int64_t>::max() - *count) + *count;
            it->strength = std::max(it->strength, clamped);
        }
    }
    for (const SiteHeardTag& t : seen)
        out += " " + std::to_string(t.tag) + "x" + std::to_string(t.reports) + "@" +
               std::to_string(t.strength);
    return out;
}

// The format must stay the same, character for character, as the one HeardByTree writes, or every
// comparison between the two fails.
std::string HeardInOnePass(std::string_view payload) {
    const auto heard = ParseHeard(payload);
    if (const auto* bad = std::get_if<BadInput>(&heard)) return BadInputText(*bad);
    const HeardPayload& h = std::get<HeardPayload>(heard);
    std::string out = "reader=" + h.reader;
    for (const SiteHeardTag& t : h.tags)
        out += " " + std::to_string(t.tag) + "x" + std::to_string(t.reports) + "@" +
               std::to_string(t.strength);
    return out;
}

// Every cut of a few heards and every byte of them replaced by one of JSON's marks: the
// faults a hand-made reader gets wrong (a member taken twice, a fault outranked by bad
// syntax later, a key with escapes, depth).
TEST(HeardOnePassTest, ReadsAsTheTreeDoesOnEveryCutAndChangedByte) {
    const std::vector<std::string> seeds = {
        R"({"v":1,"reader":"hall","tags":[{"tag":12,"reports":3,"strength":7},{"tag":-4,"reports":1}]})",
        R"({"tags":[{"tag":1,"reports":2,"strength":-9},{"tag":1,"reports":5,"strength":3},{"tag":2,"reports":1}],"v":1,"v":2})",
        R"( {"v":1.0,"t\u0061gs":[{"re\u0070orts":1,"tag":9,"tag":8,"x":[{"y":null}]}],"reader":"a\"b"} )",
        R"({"v":1,"tags":[{"tag":9223372036854775807,"reports":9223372036854775807,"strength":99999999999},{"tag":9223372036854775807,"reports":4}],"tags":5})",
        R"({"reader":null,"v":1,"tags":[[],{},"x",true,false,{"tag":1,"reports":1,"strength":"7"}]})",
        // The ends of 64 bits, and repeats apart from their first listing.
        R"({"v":1,"tags":[{"tag":-9223372036854775808,"reports":1},{"tag":3,"reports":9223372036854775808},{"tag":-0,"reports":2,"strength":-9223372036854775809},{"tag":3,"reports":1E0},{"tag":18446744073709551616,"reports":1},{"tag":0,"reports":5,"strength":2},{"tag":-9223372036854775808,"reports":3}]})",
        R"({"v":1,"tags":[{"tag":5,"reports":1},{"tag":7,"reports":2},{"tag":5,"reports":3,"strength":4},{"tag":9,"reports":1},{"tag":7,"reports":1,"strength":-1}]})",
    };
    // Beside punctuation these hold characters that start or extend numbers, the first letters of
    // null and true, and x, which starts no JSON value.
    const std::string marks = "\"{}[],:0-1e.\\ xnt";
    std::size_t compared = 0;
    for (const std::string& seed : seeds) {
        // The bound is inclusive, so both the empty text and the whole seed are compared.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
            const std::string text = seed.substr(0, cut);
            ASSERT_EQ(HeardInOnePass(text), HeardByTree(text)) << text;
            ++compared;
        }
        for (std::size_t at = 0; at < seed.size(); ++at) {
            for (const char mark : marks) {
                // A fresh copy each time, so that the text differs from its seed in one byte at
                // most.
                std::string text = seed;
                text[at] = mark;
                ASSERT_EQ(HeardInOnePass(text), HeardByTree(text)) << text;
                ++compared;
            }
        }
    }
    // The seeds themselves, read whole, are good heards or refused for their shape.
    EXPECT_EQ(HeardInOnePass(seeds[0]), "reader=hall 12x3@7 -4x1@0");
    // The second "v":2 does not spoil this seed, so the first of two equal members counts. Tag 1
    // is merged to 2+5=7 reports and the greater strength of -9 and 3.
    EXPECT_EQ(HeardInOnePass(seeds[1]), "reader= 1x7@3 2x1@0");
    // Tag 5 gives 1+3=4 reports and strength 4. Tag 7 gives 2+1=3 and keeps strength 0, because
    // its missing strength counts as 0 and outranks the later -1.
    EXPECT_EQ(HeardInOnePass(seeds[6]), "reader= 5x4@4 7x3@0 9x1@0");
    // Guards against loops that compare next to nothing and still pass. A seed of n bytes yields
    // n+1 cuts and 17n replacements, so 100 bytes make 1801 texts.
    EXPECT_GT(compared, 5000u);
}

TEST(HeardOnePassTest, DepthAndSizeAsTheTreeSays) {
    for (const int depth : {30, 31, 32, 33}) {
        // The brackets sit in a member neither reader needs, yet its depth still matters. An
        // object, an array and an object already enclose them, so 30 pairs reach level 33. Only
        // agreement is asked for, not which depth is refused.
        const std::string deep = "{\"v\":1,\"tags\":[{\"tag\":1,\"reports\":1,\"x\":" +
                                 std::string(static_cast<std::size_t>(depth), '[') +
                                 std::string(static_cast<std::size_t>(depth), ']') + "}]}";
        EXPECT_EQ(HeardInOnePass(deep), HeardByTree(deep)) << depth;
    }
    EXPECT_EQ(HeardInOnePass(ManyTags(4097)), HeardByTree(ManyTags(4097)));
}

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
    // Not compared when the reader is empty; those rows just need some value here.
    SiteTopic kind;
};

TEST(SiteTopicTest, SplitsAMonitorsTopicsAndNothingElse) {
    // The first level must equal the prefix in full, the last must be a known kind, and what lies
    // between, one level or several, is the reader. So veltora/heard fails for having nothing
    // between.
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
    // One for the status without a link, one for the state "maybe".
    EXPECT_EQ(site.BadCount(BadInput::Malformed), 2u);
    EXPECT_EQ(site.BadCount(BadInput::TooManyTags), 1u);
    EXPECT_EQ(site.TagCount(), 0u);
    EXPECT_TRUE(site.Readers().empty());  // nothing usable came from it

    site.OnMessage("veltora/a", SiteTopic::Heard, ManyTags(5), t);
    EXPECT_EQ(site.TagCount(), 3u);
    // Five tags meet a limit of three: the first three places are filled and each of the two tags
    // left over is counted, not the message as a whole.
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
    // Four messages under one topic make one reader, as the topic identifies it and not the name
    // in the payload.
    ASSERT_EQ(site.Readers().size(), 1u);
    const SiteReader& r = site.Readers()[0];
    EXPECT_EQ(r.name, "hall");
    EXPECT_EQ(r.host, "pc");
    EXPECT_EQ(r.device, "/dev/ttyUSB0");
    EXPECT_EQ(r.online, true);
    EXPECT_EQ(r.reading, false);
    EXPECT_EQ(r.errors, 2);
    // Taken from the length of the active list, not from "found", which says 3.
    EXPECT_EQ(r.activeTags, 2);
    // The sum over the tags of the heard, 3+4.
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
    // At 1500 ms the first heard is older than the window of one second, and a hold of 0 lets the
    // tag change reader at once.
    site.OnMessage("veltora/b/hall", SiteTopic::Heard,
                   R"({"v":1,"reader":"hall","tags":[{"tag":1,"reports":5}]})", {1500, 1500});
    ASSERT_EQ(site.Readers().size(), 2u);
    EXPECT_EQ(site.Readers()[0].name, "hall");
    EXPECT_EQ(site.Readers()[1].name, "veltora/b/hall");
    const std::vector<SiteMove> moves = site.TakeMoves();
    ASSERT_EQ(moves.size(), 2u);
    // The entry before this one is only counted; the change from one reader to the other is the
    // second.
    EXPECT_EQ(moves[1].from, "hall");
    EXPECT_EQ(moves[1].to, "veltora/b/hall");
}

}  // namespace
}  // namespace veltora
