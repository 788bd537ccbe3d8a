// The site end to end: veltora-sim --site 3, three monitors and the site face, all real
// processes, on a real broker; then the same through a bridge from a building's broker to a
// central one.

#include <signal.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <string>
#include <vector>

#include "history/history_query.h"
#include "tests/support/no_display.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_broker.h"

using veltora::testing::Received;
using veltora::testing::TestBroker;
using veltora::testing::TestSubscriber;

namespace {

constexpr int kWindow = 2;
constexpr int kHold = 2;
// The rule may move a tag this long after the reader it is at changed.
constexpr std::int64_t kFollowMs = (kWindow + kHold + 2) * 1000;

struct RecordedMove {
    std::int64_t wallMs = 0;
    std::int64_t tag = 0;
    QString from, to;
};

std::vector<RecordedMove> ReadMoves(const QString& path) {
    std::vector<RecordedMove> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() != 4) continue;
        out.push_back({f[0].toLongLong(), f[1].toLongLong(), QString::fromLatin1(f[2]),
                       QString::fromLatin1(f[3])});
    }
    return out;
}

struct SiteMoveSeen {
    std::int64_t wallMs = 0;
    std::int64_t tag = 0;
    QString to;  // empty: gone
};

std::vector<SiteMoveSeen> SiteMoves(TestSubscriber& sub) {
    std::vector<SiteMoveSeen> out;
    for (const Received& m : sub.Messages()) {
        if (m.topic != "veltora-site/move") continue;
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
        out.push_back({m.wallMs, o.value("tag").toInteger(), o.value("to").toString()});
    }
    return out;
}

// The site's history after it stopped: a stay for every move it published, arriving when
// the move says, a moved stay ending when the next begins, and none left open.
void CheckStays(const QString& path, TestSubscriber& sub) {
    std::string error;
    const std::optional<veltora::HistoryQuery> query =
        veltora::HistoryQuery::Open(path.toStdString(), error);
    QVERIFY2(query, error.c_str());
    const std::vector<veltora::VisitRow> stays = query->Visits({}).rows;
    std::map<std::int64_t, std::vector<veltora::VisitRow>> byTag;
    for (const veltora::VisitRow& v : stays) {
        QVERIFY2(v.reader.rfind("site:", 0) == 0, v.reader.c_str());
        QVERIFY2(!v.open, qPrintable(QStringLiteral("tag %1 left open").arg(v.tag)));
        byTag[v.tag].push_back(v);
    }
    for (const auto& [tag, visits] : byTag) {
        for (std::size_t k = 0; k + 1 < visits.size(); ++k) {
            if (visits[k].ended != "moved") continue;
            QCOMPARE(visits[k + 1].arrivedMs, visits[k].lastMs);
        }
    }
    // Each move says when the site concluded it, to the millisecond: the stay begins then.
    int checked = 0;
    for (const Received& m : sub.Messages()) {
        if (m.topic != "veltora-site/move") continue;
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
        const QString to = o.value("to").toString();
        if (to.isEmpty()) continue;
        const std::int64_t tag = o.value("tag").toInteger();
        const QDateTime when = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(when.isValid(), m.payload.c_str());
        bool found = false;
        for (const veltora::VisitRow& v : byTag[tag]) {
            found = found || (v.reader == "site:" + to.toStdString() &&
                              v.arrivedMs == when.toMSecsSinceEpoch());
        }
        QVERIFY2(found, qPrintable(QStringLiteral("tag %1 moved to %2 at %3, no stay")
                                       .arg(tag)
                                       .arg(to, when.toString(Qt::ISODateWithMs))));
        ++checked;
    }
    QVERIFY2(checked > 0, "no move to find");
}

// The latest retained place of every tag the site published.
std::map<std::int64_t, QString> Places(TestSubscriber& sub) {
    std::map<std::int64_t, QString> out;
    for (const Received& m : sub.Messages()) {
        if (m.topic.rfind("veltora-site/tag/", 0) != 0) continue;
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
        out[o.value("tag").toInteger()] = o.value("where").toString();
    }
    return out;
}

void StartHeadless(QProcess& p, const QStringList& arguments) {
    p.setProcessEnvironment(veltora::testing::NoDisplay());
    p.start(QStringLiteral(VELTORA_HEADLESS_PATH), arguments);
}

// The site's latest summary line, read from its standard output as it comes.
class SiteLines {
public:
    explicit SiteLines(QProcess& site) : m_site(site) {}
    QString Last() {
        m_text += QString::fromLocal8Bit(m_site.readAllStandardOutput());
        const QStringList lines = m_text.split('\n', Qt::SkipEmptyParts);
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines[i].startsWith("site: ")) return lines[i];
        }
        return {};
    }

private:
    QProcess& m_site;
    QString m_text;
};

// Every recorded move between `fromMs` and `untilMs` is followed by the site within
// kFollowMs, and the site made no move of those tags in that time that was not one.
void CheckFollows(const std::vector<RecordedMove>& recorded, TestSubscriber& sub,
                  std::int64_t fromMs, std::int64_t untilMs) {
    const std::vector<SiteMoveSeen> seen = SiteMoves(sub);
    int followed = 0;
    for (const RecordedMove& r : recorded) {
        if (r.from == "-" || r.wallMs < fromMs || r.wallMs + kFollowMs > untilMs) continue;
        bool found = false;
        for (const SiteMoveSeen& s : seen) {
            found = found || (s.tag == r.tag && s.to == r.to && s.wallMs >= r.wallMs &&
                              s.wallMs <= r.wallMs + kFollowMs);
        }
        QVERIFY2(found, qPrintable(QStringLiteral("tag %1 moved %2 -> %3 at %4, not followed")
                                       .arg(r.tag)
                                       .arg(r.from, r.to)
                                       .arg(r.wallMs)));
        ++followed;
    }
    QVERIFY2(followed > 0, "no move to follow");
    for (const SiteMoveSeen& s : seen) {
        if (s.tag == 900 || s.wallMs < fromMs + kFollowMs || s.wallMs > untilMs) continue;
        bool recordedOne = false;
        for (const RecordedMove& r : recorded) {
            recordedOne = recordedOne || (r.tag == s.tag && r.to == s.to && s.wallMs >= r.wallMs &&
                                          s.wallMs <= r.wallMs + kFollowMs);
        }
        QVERIFY2(recordedOne, qPrintable(QStringLiteral("tag %1 moved to %2 at %3 unasked")
                                             .arg(s.tag)
                                             .arg(s.to)
                                             .arg(s.wallMs)));
    }
}

}  // namespace

class SiteEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void followsMovesThroughOutagesAndARestart();
    void followsMovesAcrossABridgeThatIsCut();
};

void SiteEndToEndTest::followsMovesThroughOutagesAndARestart() {
    QTemporaryDir dir;
    TestBroker broker(dir.filePath("broker"));
    QVERIFY(QDir().mkpath(dir.filePath("broker")));
    QVERIFY2(broker.Start(), broker.Log().constData());
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "veltora-site/#"));

    const QString movesFile = dir.filePath("moves.txt");
    QProcess sim;
    QVERIFY(!veltora::testing::StartSimulator(
                 sim, {"--site", "3", "--link-dir", dir.path(), "--tags", "3", "--dwell-min", "8",
                       "--dwell-max", "11", "--seed", "5", "--unplug", "3@22", "--duration", "80",
                       "--record-moves", movesFile})
                 .isEmpty());
    const std::int64_t start = QDateTime::currentMSecsSinceEpoch();
    QProcess site;
    const QString history = dir.filePath("site.sqlite");
    StartHeadless(site, {"--site", url, "--where-window", QString::number(kWindow), "--where-hold",
                         QString::number(kHold), "--away-after", "6", "--status-every", "1",
                         "--history", history});
    QVERIFY(site.waitForStarted(5000));
    SiteLines lines(site);
    QProcess monitors[3];
    for (int k = 0; k < 3; ++k) {
        const QString name = QStringLiteral("reader%1").arg(k + 1);
        StartHeadless(monitors[k], {"--mqtt", url, "--mqtt-topic", "veltora/pc/" + name, "--reader",
                                    name, "--no-history", dir.filePath(name)});
        QVERIFY(monitors[k].waitForStarted(5000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("online=3 reading=3"), 10000);

    // Undisturbed: every move followed; tag 900, heard alike by reader1 and reader2, placed
    // at one of them and never moved (its first placement is no move).
    QTest::qWait(20000 - static_cast<int>(QDateTime::currentMSecsSinceEpoch() - start));
    CheckFollows(ReadMoves(movesFile), sub, start + 3000, start + 21000);
    if (QTest::currentTestFailed()) return;
    int placedBetween = 0;
    for (const SiteMoveSeen& s : SiteMoves(sub)) placedBetween += s.tag == 900 ? 1 : 0;
    QCOMPARE(placedBetween, 0);
    const QString between = Places(sub)[900];
    QVERIFY2(between == "reader1" || between == "reader2", qPrintable(between));

    // reader3 unplugged at 22 s for 5 s: its monitor says link gone, then reading again.
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("reading=2"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("online=3 reading=3"), 15000);

    // The broker restarted (its store kept): the monitors and the site come back, the
    // readers are known online again from the retained state, and moves are followed on.
    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("mqtt=down"), 10000);
    QVERIFY2(broker.Start(), broker.Log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(
        lines.Last().contains("online=3 reading=3") && lines.Last().contains("mqtt=up"), 40000);
    const std::int64_t back = QDateTime::currentMSecsSinceEpoch();
    QTest::qWait(14000);
    CheckFollows(ReadMoves(movesFile), sub, back + 1000, QDateTime::currentMSecsSinceEpoch());
    if (QTest::currentTestFailed()) return;

    // reader2's monitor killed: the broker's Last Will turns it offline, and no tag is left
    // at it.
    ::kill(static_cast<pid_t>(monitors[1].processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("online=2"), 40000);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&sub] {
            for (const auto& [tag, where] : Places(sub)) {
                if (where == "reader2") return false;
            }
            return true;
        }(),
        5000);

    site.terminate();
    QVERIFY(site.waitForFinished(5000));
    for (QProcess& m : monitors) {
        m.terminate();
        m.waitForFinished(5000);
    }
    sim.terminate();
    sim.waitForFinished(5000);
    CheckStays(history, sub);
}

// Monitors on a building's broker, bridged (mosquitto's own connection bridge) to a central
// one that the site face reads: the same picture; the central broker restarted, the bridge
// and the site come back by themselves and moves are followed again.
void SiteEndToEndTest::followsMovesAcrossABridgeThatIsCut() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("central")));
    QVERIFY(QDir().mkpath(dir.filePath("building")));
    TestBroker central(dir.filePath("central"));
    QVERIFY2(central.Start(), central.Log().constData());
    TestBroker building(dir.filePath("building"));
    QVERIFY2(
        building.Start({}, {"allow_anonymous true", "connection central",
                            QStringLiteral("address 127.0.0.1:%1").arg(central.Port()),
                            "topic veltora/# out 1", "restart_timeout 1 2", "cleansession true"}),
        building.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(central.Port(), "veltora-site/#"));

    const QString movesFile = dir.filePath("moves.txt");
    QProcess sim;
    QVERIFY(!veltora::testing::StartSimulator(
                 sim, {"--site", "3", "--link-dir", dir.path(), "--tags", "3", "--dwell-min", "8",
                       "--dwell-max", "11", "--seed", "9", "--duration", "60", "--record-moves",
                       movesFile})
                 .isEmpty());
    const std::int64_t start = QDateTime::currentMSecsSinceEpoch();
    QProcess site;
    StartHeadless(site, {"--site", QStringLiteral("mqtt://127.0.0.1:%1").arg(central.Port()),
                         "--where-window", QString::number(kWindow), "--where-hold",
                         QString::number(kHold), "--status-every", "1"});
    QVERIFY(site.waitForStarted(5000));
    SiteLines lines(site);
    QProcess monitors[3];
    for (int k = 0; k < 3; ++k) {
        const QString name = QStringLiteral("reader%1").arg(k + 1);
        StartHeadless(
            monitors[k],
            {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(building.Port()), "--mqtt-topic",
             "veltora/pc/" + name, "--reader", name, "--no-history", dir.filePath(name)});
        QVERIFY(monitors[k].waitForStarted(5000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("online=3 reading=3"), 15000);
    QTest::qWait(20000 - static_cast<int>(QDateTime::currentMSecsSinceEpoch() - start));
    CheckFollows(ReadMoves(movesFile), sub, start + 4000, start + 20000);
    if (QTest::currentTestFailed()) return;

    // The central broker gone for a few seconds (its store kept): the bridge, the site and
    // the test's subscriber reconnect by themselves.
    central.Stop();
    QTest::qWait(3000);
    QVERIFY2(central.Start(), central.Log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(lines.Last().contains("mqtt=up"), 20000);
    const std::int64_t back = QDateTime::currentMSecsSinceEpoch();
    QTest::qWait(18000);
    CheckFollows(ReadMoves(movesFile), sub, back + 2000, QDateTime::currentMSecsSinceEpoch());

    site.terminate();
    QVERIFY(site.waitForFinished(5000));
    for (QProcess& m : monitors) {
        m.terminate();
        m.waitForFinished(5000);
    }
    sim.terminate();
    sim.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(SiteEndToEndTest)
#include "site_end_to_end_test.moc"
