// The tag view's history on its own: its index of tags and the links between a tag's
// samples, with as many tags as grow the index and the tag store past their first sizes;
// its tags found by the tag table's rows, however the rows and tags come to differ; and a
// tag's counts alike whether it keeps them in its one report or apart.

#include "session/tag_history.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tags/strength_value.h"
#include "tags/tag_table.h"

using veltora::ClockReading;
using veltora::PacketFields;
using veltora::TagHistory;
using veltora::TagSample;

class TagHistoryTest final : public QObject {
    Q_OBJECT
private slots:
    void everyTagFoundWithItsSamples_data();
    void everyTagFoundWithItsSamples();
    void tagsFoundByTheirRows_data();
    void tagsFoundByTheirRows();
    void samplesKeepFrameFlagsAndTheExactStrength();
    void countsTheSameHeardOnceOrMore_data();
    void countsTheSameHeardOnceOrMore();
};

namespace {

void Record(TagHistory& history, std::int64_t tagId, std::int64_t frame, std::int64_t ms) {
    PacketFields p;
    p.TagID = tagId;
    p.Frame = frame;
    p.Strength = static_cast<std::int16_t>(tagId & 0x3fff);
    history.Record(p, ClockReading{ms, 1'000'000 + ms});
}

}  // namespace

void TagHistoryTest::everyTagFoundWithItsSamples_data() {
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("step");
    // Consecutive numbers; numbers alike in their low 32 bits, which a hash of those
    // alone would put in one slot; and numbers falling from the highest.
    QTest::newRow("consecutive") << qint64{0} << qint64{1};
    QTest::newRow("same low bits") << qint64{7} << (qint64{1} << 32);
    QTest::newRow("falling from the top")
        << std::numeric_limits<qint64>::max() << -std::numeric_limits<qint64>::max() / 69999;
}

void TagHistoryTest::everyTagFoundWithItsSamples() {
    QFETCH(qint64, first);
    QFETCH(qint64, step);
    // Past the tag store's 65536 tags of doubling, and the index grown a dozen times.
    constexpr std::int64_t kTags = 70'000;
    TagHistory history;
    const auto id = [&](std::int64_t n) {
        // Wrapping, as unsigned arithmetic does: the IDs run past the ends of the range.
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) +
                                         static_cast<std::uint64_t>(n) *
                                             static_cast<std::uint64_t>(step));
    };
    // Each tag twice, the second time in the reverse order: a tag's two samples are up to
    // twice kTags slots apart in the ring.
    for (std::int64_t n = 0; n < kTags; ++n) Record(history, id(n), 10, n);
    for (std::int64_t n = kTags - 1; n >= 0; --n) Record(history, id(n), 13, 2 * kTags - n);

    QCOMPARE(history.TagCount(), static_cast<std::size_t>(kTags));
    QCOMPARE(history.Samples(), static_cast<std::size_t>(2 * kTags));
    for (std::int64_t n = 0; n < kTags; ++n) {
        const std::optional<std::size_t> index = history.IndexOf(id(n));
        QVERIFY2(index && *index == static_cast<std::size_t>(n), qPrintable(QString::number(n)));
        const veltora::TagStats& stats = history.Stats(*index);
        QCOMPARE(stats.tagId, id(n));
        QCOMPARE(stats.reports, std::uint64_t{2});
        QCOMPARE(stats.framesSkipped, std::uint64_t{2});
        std::vector<std::int64_t> wall;
        history.ForEachSample(*index, [&](const TagSample& s) { wall.push_back(s.wallMs); });
        QCOMPARE(wall, (std::vector<std::int64_t>{1'000'000 + n, 1'000'000 + 2 * kTags - n}));
    }
    // Numbers between and beyond those recorded are not found.
    QVERIFY(!history.IndexOf(id(kTags)));
    if (step != 1)
        QVERIFY(
            !history.IndexOf(id(0) == std::numeric_limits<qint64>::max() ? first - 1 : first + 1));
    QVERIFY(!history.IndexOf(id(-1)));
}

void TagHistoryTest::tagsFoundByTheirRows_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("maxTags");
    // Tag IDs heard in turn; "|" builds the table anew (an Open), "!" starts feeding the
    // history (rows heard before it are not in the history).
    QTest::newRow("one table") << "1 2 3 2 1 3 3" << 100;
    QTest::newRow("built anew, same order") << "1 2 | 1 2 3" << 100;
    QTest::newRow("built anew, other order") << "1 2 3 | 3 4 1 2 5 | 5" << 100;
    QTest::newRow("built anew, fewer rows") << "1 2 3 4 | 4 9 | 2" << 100;
    QTest::newRow("fed late") << "7 8 ! 8 9 7 10" << 100;
    QTest::newRow("more rows than tags") << "1 2 3 4 2 3 1" << 2;
    QTest::newRow("more rows, built anew") << "1 2 3 | 3 2 1 4" << 2;
}

void TagHistoryTest::tagsFoundByTheirRows() {
    QFETCH(QString, script);
    QFETCH(int, maxTags);
    veltora::HistoryLimits limits;
    limits.maxTags = static_cast<std::size_t>(maxTags);
    TagHistory history(limits);
    veltora::TagTable table;
    // What the history must hold: the tags in the order first fed, up to maxTags, and the
    // reports of each.
    std::vector<std::int64_t> order;
    std::vector<std::uint64_t> reports;
    bool feeding = !script.contains(QLatin1Char('!'));
    std::int64_t ms = 0;
    for (const QString& word : script.split(QLatin1Char(' '))) {
        if (word == QLatin1String("|")) {
            table = veltora::TagTable();
            continue;
        }
        if (word == QLatin1String("!")) {
            feeding = true;
            continue;
        }
        PacketFields p;
        p.TagID = word.toLongLong();
        p.Frame = ++ms;
        p.Texts[2] = "0";  // the strength's text, as the intake gives it
        const std::size_t row = table.RecordPacket(p, 0);
        if (!feeding) continue;
        history.Record(p, ClockReading{ms, 1'000'000 + ms}, row);
        const auto known = std::find(order.begin(), order.end(), p.TagID);
        if (known != order.end()) {
            ++reports[static_cast<std::size_t>(known - order.begin())];
        } else if (order.size() < limits.maxTags) {
            order.push_back(p.TagID);
            reports.push_back(1);
        }
    }

    QCOMPARE(history.TagCount(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        QCOMPARE(history.Stats(k).tagId, order[k]);
        QCOMPARE(history.Stats(k).reports, reports[k]);
        QCOMPARE(history.SampleCount(k), reports[k]);
        QCOMPARE(history.IndexOf(order[k]), std::optional<std::size_t>(k));
    }
    // The index built at last finds no tag that was passed over or never heard.
    QVERIFY(!history.IndexOf(1000));
    if (maxTags < 100) QVERIFY(!history.IndexOf(3));
}

void TagHistoryTest::samplesKeepFrameFlagsAndTheExactStrength() {
    // Extremes of each field, and tag numbers far up the packed word, read back unchanged.
    TagHistory history;
    const auto record = [&](std::int64_t tagId, std::int64_t frame, const char* strength,
                            std::int16_t flags, std::int64_t ms) {
        PacketFields p;
        p.TagID = tagId;
        p.Frame = frame;
        p.Texts[2] = strength;
        p.Strength = 1;  // the table's figure, which the history does not keep
        p.Flags = flags;
        history.Record(p, ClockReading{ms, ms});
    };
    for (std::int64_t tag = 0; tag < 1000; ++tag) record(tag, 0, "0", 0, 0);
    record(999, std::numeric_limits<std::int64_t>::min(), "-67.5", -32768, 10);
    record(999, std::numeric_limits<std::int64_t>::max(), " +0.1 ", 32767, 20);
    record(999, 5, "-1", -1, 20 + 4000);
    std::vector<TagSample> samples;
    history.ForEachSample(999, [&](const TagSample& s) { samples.push_back(s); });
    QCOMPARE(samples.size(), std::size_t{4});
    QCOMPARE(samples[1], (TagSample{10, -67.5, std::numeric_limits<std::int64_t>::min(), -32768}));
    QCOMPARE(samples[2], (TagSample{20, 0.1, std::numeric_limits<std::int64_t>::max(), 32767}));
    QCOMPARE(samples[3], (TagSample{4020, -1.0, 5, -1}));
    const veltora::TagStats& stats = history.Stats(999);
    QCOMPARE(stats.strengthMin, -67.5);
    QCOMPARE(stats.strengthMax, 0.1);
    QCOMPARE(stats.longestSilenceMs, std::int64_t{4000});
    // The size the README gives.
    QCOMPARE(TagHistory::SampleBytes(), std::size_t{40});
}

void TagHistoryTest::countsTheSameHeardOnceOrMore_data() {
    // A script of the tag's reports ("r", with the strength's text after a colon) and the
    // tag ticks that find it quiet ("q"), among other tags heard at the same times.
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("samplesPerTag");
    QTest::addColumn<int>("ringSlots");  // the memory limit, in samples
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("timesQuiet");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("recent");
    QTest::addColumn<QString>("lowMeanHigh");
    QTest::addColumn<int>("samples");
    QTest::newRow("once") << "r:-61.5" << 100 << 1000 << 1 << 0 << false << "-62"
                          << "-61.5 -61.5 -61.5" << 1;
    QTest::newRow("once, quiet") << "r:-61.5 q" << 100 << 1000 << 1 << 1 << true << "-62"
                                 << "-61.5 -61.5 -61.5" << 1;
    QTest::newRow("quiet, heard again")
        << "r:-60 q r:-70" << 100 << 1000 << 2 << 1 << false << "-60,-70"
        << "-70 -65 -60" << 2;
    QTest::newRow("quiet twice") << "r:-60 q r:-70 q" << 100 << 1000 << 2 << 2 << true << "-60,-70"
                                 << "-70 -65 -60" << 2;
    QTest::newRow("once, no samples kept") << "r:-50" << 0 << 1000 << 1 << 0 << false << "-50"
                                           << "-50 -50 -50" << 0;
    QTest::newRow("twice, one sample a tag")
        << "r:-50 r:-40" << 1 << 1000 << 2 << 0 << false << "-50,-40"
        << "-50 -45 -40" << 1;
    QTest::newRow("once, its sample pushed out by another's")
        << "r:-50 q" << 100 << 1 << 1 << 1 << true << "-50"
        << "-50 -50 -50" << 0;
    QTest::newRow("twice, pushed out by another's")
        << "r:-50 r:-40 q" << 100 << 1 << 2 << 1 << true << "-50,-40"
        << "-50 -45 -40" << 0;
}

void TagHistoryTest::countsTheSameHeardOnceOrMore() {
    QFETCH(QString, script);
    QFETCH(int, samplesPerTag);
    QFETCH(int, ringSlots);
    QFETCH(int, reports);
    QFETCH(int, timesQuiet);
    QFETCH(bool, quiet);
    QFETCH(QString, recent);
    QFETCH(QString, lowMeanHigh);
    QFETCH(int, samples);
    veltora::HistoryLimits limits;
    limits.samplesPerTag = static_cast<std::size_t>(samplesPerTag);
    // As many bytes as ringSlots samples take with their share of the deque's blocks.
    limits.memoryBytes = 2 * 512 + static_cast<std::size_t>(ringSlots) * 41;
    TagHistory history(limits);
    veltora::TagTable table;
    std::int64_t seconds = 100;
    std::int64_t firstWall = -1;
    std::int64_t lastWall = -1;
    std::int64_t frame = 0;
    const auto report = [&](std::int64_t tagId, const std::string& text) {
        PacketFields p;
        p.TagID = tagId;
        p.Frame = tagId == 7 ? ++frame : 1;  // frames in a row: none skipped
        p.Texts[2] = text;
        // Rounded as the receive tick rounds it: halves to the even neighbour.
        p.Strength = static_cast<std::int16_t>(std::nearbyint(veltora::ReadStrength(text, 0)));
        const ClockReading reading{seconds * 1000, seconds * 1000 + 7};
        history.Record(p, reading, table.RecordPacket(p, seconds));
    };
    for (const QString& word : script.split(QLatin1Char(' '))) {
        if (word == QLatin1String("q")) {
            seconds += 5;
            report(1000 + seconds, "-1");  // another tag, heard once
            table.CheckTags(seconds);
            history.NoteTagTick(table, seconds * 1000);
            continue;
        }
        seconds += 1;
        report(7, word.mid(2).toStdString());
        if (firstWall < 0) firstWall = seconds * 1000 + 7;
        lastWall = seconds * 1000 + 7;
    }
    const std::optional<std::size_t> index = history.IndexOf(7);
    QVERIFY(index);
    const veltora::TagStats stats = history.Stats(*index);
    QCOMPARE(stats.tagId, std::int64_t{7});
    QCOMPARE(stats.reports, static_cast<std::uint64_t>(reports));
    QCOMPARE(stats.timesQuiet, static_cast<std::uint64_t>(timesQuiet));
    QCOMPARE(stats.quiet, quiet);
    QCOMPARE(stats.firstWallMs, firstWall);
    QCOMPARE(stats.lastWallMs, lastWall);
    QCOMPARE(stats.framesSkipped, std::uint64_t{0});
    QStringList recentSeen;
    for (std::uint8_t k = 0; k < stats.recentCount; ++k)
        recentSeen << QString::number(stats.recent[k]);
    QCOMPARE(recentSeen.join(QLatin1Char(',')), recent);
    QCOMPARE(QStringLiteral("%1 %2 %3")
                 .arg(stats.strengthMin)
                 .arg(stats.strengthSum / static_cast<double>(stats.reports))
                 .arg(stats.strengthMax),
             lowMeanHigh);
    QCOMPARE(history.SampleCount(*index), static_cast<std::size_t>(samples));
    std::vector<std::int64_t> walls;
    history.ForEachSample(*index, [&](const TagSample& s) { walls.push_back(s.wallMs); });
    QCOMPARE(walls.size(), static_cast<std::size_t>(samples));
    if (samples > 0) QCOMPARE(walls.back(), lastWall);
    // Its counts apart once it is heard again or goes quiet again, never before.
    QCOMPARE(history.TagsWithExtra() > 0, reports > 1 || timesQuiet > 1);
}

QTEST_GUILESS_MAIN(TagHistoryTest)
#include "tag_history_test.moc"
