// The tag view's History tab on real history files written by the monitor's own feed and
// writer: the timeline's rows and bars, the hover text, the export against veltora-history's
// CSV, the worker's cancelled questions, and the tab's visits table and strength plot.

#include <sqlite3.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <string>
#include <vector>

#include "history/history_feed.h"
#include "names/tag_names.h"
#include "tagview/history_panel.h"
#include "tagview/history_timeline.h"
#include "tagview/history_worker.h"
#include "tagview/tag_plot.h"
#include "tagview/tag_view.h"
#include "tagview/timeline_view.h"
#include "tools/drive/manual_clock.h"

using namespace veltora;

namespace {

// A minute's start, so that the per-minute rows fall where the cases say.
constexpr std::int64_t kStart = 1'798'000'020'000;
constexpr std::int64_t kSecond = 1000;

// One second of a scripted reader: the tags it hears (each once, with its strength), and
// whether the link is out during it.
struct Second {
    std::vector<std::pair<std::int64_t, double>> heard;
    bool linkOut = false;
};

// Writes `seconds` seconds of `script` into `path` through the monitor's feed and writer,
// with the away time of 30 s, and stops the monitor at the end.
void WriteHistory(const QString& path, int seconds, const std::function<Second(int)>& script) {
    HistoryFeed feed(VisitOptions{}, true);
    HistorySettings settings;
    settings.path = path.toStdString();
    settings.reader = "test/ttyUSB0";
    feed.StartWriting(settings);
    std::vector<PresenceEvent> events;
    bool out = false;
    for (int s = 0; s < seconds; ++s) {
        const Second second = script(s);
        const ClockReading at{s * kSecond, kStart + s * kSecond};
        if (second.linkOut != out) {
            out = second.linkOut;
            if (out) {
                feed.LinkLost(at, "unplugged");
            } else {
                feed.LinkRestored(at);
            }
        }
        for (const auto& [tag, strength] : second.heard) feed.Report(tag, strength, at, events);
        const ClockReading tick{s * kSecond + 999, kStart + s * kSecond + 999};
        feed.Tick(tick, events);
        feed.HandOver(tick);
        events.clear();
    }
    feed.Stop(ClockReading{seconds * kSecond, kStart + seconds * kSecond}, events);
}

// Tag 7 from 0 to 20 s and again from 200 to 210 s; tag 9 from 50 to 60 s with the link out
// from 55 to 57 s (its visit goes on, marked unheard); tag 12 for the single second 120.
Second KnownScript(int s) {
    Second second;
    if ((s >= 0 && s <= 20) || (s >= 200 && s <= 210)) second.heard.emplace_back(7, 10 + s % 5);
    second.linkOut = s >= 55 && s < 58;
    if (s >= 50 && s <= 60 && !second.linkOut) second.heard.emplace_back(9, -3.5);
    if (s == 120) second.heard.emplace_back(12, 4);
    return second;
}

HistoryAnswer AskAndWait(HistoryTabWorker& worker, HistoryAsk ask) {
    worker.Ask(std::move(ask));
    std::optional<HistoryAnswer> answer = worker.WaitAnswer(10000);
    if (!answer) qFatal("the worker gave no answer within 10 s");
    return *answer;
}

HistoryAsk TimelineAsk(std::int64_t since, std::int64_t until) {
    HistoryAsk ask;
    ask.kind = HistoryAsk::Kind::Timeline;
    ask.sinceMs = since;
    ask.untilMs = until;
    return ask;
}

VisitRow VisitOf(std::int64_t arrivedS, std::int64_t lastS) {
    VisitRow v;
    v.tag = 1;
    v.arrivedMs = kStart + arrivedS * kSecond;
    v.lastMs = kStart + lastS * kSecond;
    v.reports = 1;
    return v;
}

using Visits = std::vector<VisitRow>;
using Spans = std::vector<std::pair<int, int>>;

bool WaitShown(HistoryPanel& panel) {
    QSignalSpy spy(&panel, &HistoryPanel::shown);
    return spy.wait(10000);
}

}  // namespace

class HistoryTabTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(m_dir.isValid()); }

    void timelineOfAKnownHistory();
    void barSpans_data();
    void barSpans();
    void hoverFindsTheVisitUnderThePointer_data();
    void hoverFindsTheVisitUnderThePointer();
    void exportHasVeltoraHistorysColumnsAndRows();
    void aNewQuestionCancelsTheRunningOne();
    void aFileThatIsNoHistoryIsAnsweredWithWhy();
    void panelShowsATagsVisitsAndBreaksItsPlotAtSilences();
    void tagViewMakesTheHistoryTabWhenFirstShown();
    void expectedTagsAreListedFirstWithWhenLastHeard();

private:
    QString Known() {
        const QString path = m_dir.filePath(QStringLiteral("known.sqlite"));
        if (!QFile::exists(path)) WriteHistory(path, 300, KnownScript);
        return path;
    }
    QTemporaryDir m_dir;
};

void HistoryTabTest::timelineOfAKnownHistory() {
    HistoryTabWorker worker;
    worker.SetFile(Known().toStdString());
    const HistoryAnswer answer = AskAndWait(worker, TimelineAsk(kStart, kStart + 300 * kSecond));
    QCOMPARE(answer.status, QueryStatus::Ok);
    const Timeline t = BuildTimeline(answer.visits, answer.outages, kStart, kStart + 300 * kSecond);
    QCOMPARE(t.rows.size(), std::size_t{3});
    QCOMPARE(t.rows[0].tag, 7);
    QCOMPARE(t.rows[1].tag, 9);
    QCOMPARE(t.rows[2].tag, 12);
    // Tag 7 left after 20 s, more than the away time before it came back at 200 s.
    QCOMPARE(t.rows[0].visits.size(), std::size_t{2});
    QCOMPARE(t.rows[0].visits[0].arrivedMs, kStart);
    QCOMPARE(t.rows[0].visits[0].lastMs, kStart + 20 * kSecond);
    QCOMPARE(t.rows[0].visits[0].reports, 21);
    QCOMPARE(t.rows[0].visits[1].arrivedMs, kStart + 200 * kSecond);
    QCOMPARE(t.rows[0].visits[1].lastMs, kStart + 210 * kSecond);
    // The outage does not end tag 9's visit but marks it, and is shaded on its own.
    QCOMPARE(t.rows[1].visits.size(), std::size_t{1});
    QVERIFY(t.rows[1].visits[0].unheard);
    QCOMPARE(t.rows[1].visits[0].strengthMin, -3.5);
    QCOMPARE(t.outages.size(), std::size_t{1});
    QCOMPARE(t.outages[0].first, kStart + 55 * kSecond);
    QCOMPARE(t.outages[0].second, kStart + 58 * kSecond);
    // At 1 px a second the bars are where the visits were; tag 12's single report shows.
    QCOMPARE(BarSpans(t.rows[0], kStart, kStart + 300 * kSecond, 0, 300).size(), std::size_t{2});
    const auto one = BarSpans(t.rows[2], kStart, kStart + 300 * kSecond, 0, 300);
    QCOMPARE(one.size(), std::size_t{1});
    QCOMPARE(one[0].x0, 120);
    QCOMPARE(one[0].x1, 121);

    // A span that leaves tag 7's first visit out keeps a row only for what is in it, and the
    // expected tag 40, never heard, gets an empty row.
    const Timeline later = BuildTimeline(answer.visits, answer.outages, kStart + 100 * kSecond,
                                         kStart + 300 * kSecond, {40});
    QCOMPARE(later.rows.size(), std::size_t{3});
    QCOMPARE(later.rows[0].visits.size(), std::size_t{1});
    QCOMPARE(later.rows[2].tag, 40);
    QVERIFY(later.rows[2].visits.empty());
    QVERIFY(later.outages.empty());
}

void HistoryTabTest::barSpans_data() {
    QTest::addColumn<Visits>("visits");
    QTest::addColumn<Spans>("spans");
    // 100 s over 100 px from left 10: one pixel a second.
    QTest::newRow("one visit") << Visits{VisitOf(10, 20)} << Spans{{20, 30}};
    QTest::newRow("a single report is a pixel wide") << Visits{VisitOf(40, 40)} << Spans{{50, 51}};
    QTest::newRow("clipped at both ends") << Visits{VisitOf(-50, 150)} << Spans{{10, 110}};
    QTest::newRow("touching bars merge")
        << Visits{VisitOf(10, 20), VisitOf(20, 30)} << Spans{{20, 40}};
    QTest::newRow("a gap of a pixel stays")
        << Visits{VisitOf(10, 20), VisitOf(21, 30)} << Spans{{20, 30}, {31, 40}};
    QTest::newRow("outside the span") << Visits{VisitOf(-30, -1), VisitOf(100, 120)} << Spans{};
}

void HistoryTabTest::barSpans() {
    QFETCH(Visits, visits);
    QFETCH(Spans, spans);
    const TimelineRow row{1, visits};
    Spans got;
    for (const BarSpan& s : BarSpans(row, kStart, kStart + 100 * kSecond, 10, 100)) {
        got.emplace_back(s.x0, s.x1);
    }
    QCOMPARE(got, spans);
}

void HistoryTabTest::hoverFindsTheVisitUnderThePointer_data() {
    QTest::addColumn<int>("atSecond");
    QTest::addColumn<int>("slackSeconds");
    QTest::addColumn<int>("arrivedSecond");  // -1: none
    QTest::newRow("inside the first") << 15 << 0 << 10;
    QTest::newRow("inside the second") << 45 << 0 << 40;
    QTest::newRow("between, nearer the second") << 38 << 3 << 40;
    QTest::newRow("between, out of reach") << 30 << 3 << -1;
    QTest::newRow("just after the last") << 52 << 3 << 40;
}

void HistoryTabTest::hoverFindsTheVisitUnderThePointer() {
    QFETCH(int, atSecond);
    QFETCH(int, slackSeconds);
    QFETCH(int, arrivedSecond);
    const TimelineRow row{1, {VisitOf(10, 20), VisitOf(40, 50)}};
    const VisitRow* v = VisitAt(row, kStart + atSecond * kSecond, slackSeconds * kSecond);
    if (arrivedSecond < 0) {
        QVERIFY(v == nullptr);
    } else {
        QVERIFY(v != nullptr);
        QCOMPARE(v->arrivedMs, kStart + arrivedSecond * kSecond);
    }
}

void HistoryTabTest::exportHasVeltoraHistorysColumnsAndRows() {
    HistoryTabWorker worker;
    worker.SetFile(Known().toStdString());
    const HistoryAnswer answer = AskAndWait(worker, TimelineAsk(kStart, kStart + 300 * kSecond));
    const std::string csv = VisitsCsv(answer.visits, kStart, kStart + 300 * kSecond, nullptr);

    QProcess cli;
    cli.start(QStringLiteral(VELTORA_HISTORY_PROGRAM),
              {QStringLiteral("visits"), QStringLiteral("--history"), Known(),
               QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--names"),
               m_dir.filePath(QStringLiteral("no-names.csv"))});
    QFile(m_dir.filePath(QStringLiteral("no-names.csv"))).open(QIODevice::WriteOnly);
    QVERIFY(cli.waitForFinished(10000));
    QCOMPARE(QString::fromStdString(csv), QString::fromUtf8(cli.readAllStandardOutput()));
    // And the hover text of tag 9's visit tells all a person asks of it.
    const Timeline t = BuildTimeline(answer.visits, answer.outages, kStart, kStart + 300 * kSecond);
    const QString tip = VisitTip(t.rows[1].visits[0], QStringLiteral("9"));
    QVERIFY2(tip.contains(QStringLiteral("Reports: 8")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("lowest -3.5")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("link was out")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("(10 s)")), qPrintable(tip));
}

void HistoryTabTest::aNewQuestionCancelsTheRunningOne() {
    // A history of 400,000 visits: reading them all takes far longer than the pause below.
    const QString path = m_dir.filePath(QStringLiteral("big.sqlite"));
    WriteHistory(path, 2, [](int) { return Second{{{1, 1.0}}, false}; });
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
        "INSERT INTO visits (reader_id, tag, arrived_ms, last_ms, departed_ms, reports, "
        "strength_min, strength_max, strength_mean, unheard, ended) "
        "SELECT 1, 100 + i % 200, 1798000020000 + i * 1000, 1798000020000 + i * 1000 + 500, "
        "1798000020000 + i * 1000 + 500, 1, 1, 1, 1, 0, 'away' FROM n";
    QCOMPARE(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    HistoryTabWorker worker;
    QSignalSpy answered(&worker, &HistoryTabWorker::answered);
    worker.SetFile(path.toStdString());
    HistoryAsk all = TimelineAsk(kStart, kStart + 500'000 * kSecond);
    all.maxRows = 1'000'000;
    const std::uint64_t first = worker.Ask(all);
    QTRY_COMPARE_WITH_TIMEOUT(worker.RunningSerial(), first, 10000);
    const std::uint64_t second = worker.Ask(TimelineAsk(kStart, kStart + 10 * kSecond));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 10000);
    const auto answer = answered.front().front().value<HistoryAnswer>();
    QCOMPARE(answer.serial, second);
    QVERIFY(answer.serial != first);
    QCOMPARE(worker.Cancelled(), std::uint64_t{1});
    QVERIFY(answer.visits.size() < 20);
    // The cancelled question's answer never comes afterwards either.
    QTest::qWait(50);
    QCOMPARE(answered.size(), 1);
}

void HistoryTabTest::aFileThatIsNoHistoryIsAnsweredWithWhy() {
    const QString path = m_dir.filePath(QStringLiteral("notes.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a database\n");
    file.close();
    HistoryTabWorker worker;
    worker.SetFile(path.toStdString());
    const HistoryAnswer answer = AskAndWait(worker, TimelineAsk(kStart, kStart + kSecond));
    QCOMPARE(answer.status, QueryStatus::Failed);
    QVERIFY(!answer.error.empty());
    // Nothing was written into it.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("not a database\n"));
}

void HistoryTabTest::panelShowsATagsVisitsAndBreaksItsPlotAtSilences() {
    ManualClock clock(kStart + 300 * kSecond);
    HistoryPanel panel(clock);
    panel.resize(900, 600);
    panel.show();
    panel.SetFile(Known(), false);
    QVERIFY(WaitShown(panel));
    QCOMPARE(panel.Shown().rows.size(), std::size_t{3});

    panel.ShowLast(HistoryPanel::Span::Hour);
    panel.PickTag(7);
    QTRY_COMPARE_WITH_TIMEOUT(panel.VisitTable()->rowCount(), 2, 10000);
    // Newest first.
    QVERIFY(panel.VisitTable()->item(0, 0)->text().endsWith(
        QDateTime::fromMSecsSinceEpoch(kStart + 200 * kSecond)
            .toString(QStringLiteral("HH:mm:ss"))));
    QCOMPARE(panel.VisitTable()->item(1, 3)->text(), QStringLiteral("21"));
    // Tag 7 was heard in minutes 0 and 3: two segments, not a line across its absence.
    QCOMPARE(panel.Plot()->Lines().size(), std::size_t{1});
    QCOMPARE(panel.Plot()->Lines().front().segments.size(), std::size_t{2});

    // The export writes the picked tag's visits shown.
    const QString out = m_dir.filePath(QStringLiteral("tag7.csv"));
    QCOMPARE(panel.ExportTo(out), QString());
    QFile csv(out);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QCOMPARE(csv.readAll().count('\n'), 3);  // the header and two visits
    QVERIFY(!panel.ExportTo(m_dir.filePath(QStringLiteral("no/such/dir.csv"))).isEmpty());
}

void HistoryTabTest::tagViewMakesTheHistoryTabWhenFirstShown() {
    ManualClock clock(kStart + 300 * kSecond);
    TagTable table;
    TagHistory history;
    TagView view(table, history, clock);
    view.SetHistoryFile(Known(), true);
    view.show();
    QVERIFY(view.findChild<HistoryPanel*>() == nullptr);
    view.ShowHistoryTab();
    HistoryPanel* panel = view.findChild<HistoryPanel*>();
    QVERIFY(panel != nullptr);
    QVERIFY(panel->Own());
    QVERIFY(WaitShown(*panel));
    QCOMPARE(panel->Shown().rows.size(), std::size_t{3});
}

void HistoryTabTest::expectedTagsAreListedFirstWithWhenLastHeard() {
    // Named: 7 heard a moment ago, 12 heard 11 minutes ago (missing after 10), 9 and 20
    // never heard in this run; 9 is in the history file from before it, 20 nowhere; 3 heard
    // 20 minutes ago goes before 12, longer gone.
    const QString namesFile = m_dir.filePath(QStringLiteral("tags.csv"));
    {
        QFile file(namesFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("7,Van 2\n12,Front door keys\n9,Ladder\n20,Spare badge\n3,Cart\n");
    }
    TagNames names(namesFile.toStdString(), true);
    QVERIFY(names.Check());
    ManualClock clock(kStart + 3600 * kSecond);
    TagTable table;
    TagHistory history;
    const auto hear = [&](std::int64_t tag, std::int64_t atS) {
        const std::string text = std::to_string(tag);
        PacketFields packet;
        packet.Texts = {text, "1", "5", "0"};
        packet.TagID = tag;
        packet.Frame = 1;
        packet.Strength = 5;
        history.Record(packet, ClockReading{atS * kSecond, kStart + atS * kSecond});
    };
    hear(3, 0);
    hear(12, 540);
    hear(7, 1199);
    clock.Set(1200 * kSecond);
    TagView view(table, history, clock);
    view.SetMissingAfterMs(600 * kSecond);
    view.SetNames(&names);
    view.SetHistoryFile(Known(), true);  // tag 9 was last heard at 60 s there

    struct Case {
        std::int64_t tag;
        ExpectedTag::State state;
        std::optional<std::int64_t> lastHeardMs;
    };
    const std::vector<Case> cases = {
        {3, ExpectedTag::State::Missing, kStart},
        {12, ExpectedTag::State::Missing, kStart + 540 * kSecond},
        {9, ExpectedTag::State::NotHeard, kStart + 60 * kSecond},
        {20, ExpectedTag::State::NotHeard, std::nullopt},
    };
    QTRY_VERIFY_WITH_TIMEOUT(!view.Expected().empty() && view.Expected()[2].lastHeardMs, 10000);
    QCOMPARE(view.Expected().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExpectedTag& got = view.Expected()[i];
        QCOMPARE(got.tag, cases[i].tag);
        QCOMPARE(got.state, cases[i].state);
        QCOMPARE(got.lastHeardMs, cases[i].lastHeardMs);
    }
    auto* list = view.findChild<QTableWidget*>(QStringLiteral("grdExpected"));
    QCOMPARE(list->rowCount(), 4);
    QCOMPARE(list->item(0, 2)->text(), QStringLiteral("missing"));
    QVERIFY(list->item(2, 3)->text().endsWith(QStringLiteral("(before this run)")));
    QCOMPARE(list->item(3, 3)->text(), QStringLiteral("never"));

    // Tag 12 heard again leaves the list at the next tick.
    hear(12, 1200);
    view.show();
    view.Refresh();
    QCOMPARE(view.Expected().size(), std::size_t{3});
    QCOMPARE(view.Expected()[0].tag, 3);
    QCOMPARE(view.Expected()[1].tag, 9);
}

QTEST_MAIN(HistoryTabTest)
#include "history_tab_test.moc"
