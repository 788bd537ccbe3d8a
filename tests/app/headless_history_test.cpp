// veltora-headless keeping its history and telling its events, as a program against the
// simulated reader, on real SQLite files.

#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <string>
#include <vector>

#include "tests/support/history_file.h"
#include "tests/support/no_display.h"

using veltora::testing::HistoryRows;
using veltora::testing::HistoryValue;
using veltora::testing::NoDisplay;

namespace {

// A report of `tag` as the reader sends it, as a scenario's rx line.
QString Rx(int tag, int frame) {
    // The doubled backslashes leave \n\r as four visible characters for the scenario's reader to
    // decode; the last \n is a real line break that ends the script line. Rx(5, 0) gives "rx RX:
    // 5,0,5,0\n\r", the third number being the tag modulo 7.
    return QStringLiteral("rx RX: %1,%2,%3,0\\n\\r\n").arg(tag).arg(frame).arg(tag % 7);
}

// The reader's script: tags 5 and 6 for 1.5 s, then tag 6 alone for 2.7 s (tag 5 departs
// after --away-after 1), then both for 0.6 s; the reader then goes (the pseudo-terminal
// closes at the end).
QString Scenario() {
    // One step is a report of tag 6, with one of tag 5 before it when five is true, then 0.3 s of
    // waiting. Tags of the same step share a frame number. The tests rely on the totals: 5 + 2 = 7
    // reports of tag 5 and 5 + 9 + 2 = 16 of tag 6, 23 together.
    QString s;
    int frame = 0;
    const auto step = [&](bool five) {
        if (five) s += Rx(5, frame);
        s += Rx(6, frame);
        s += QStringLiteral("wait 0.3\n");
        ++frame;
    };
    for (int k = 0; k < 5; ++k) step(true);
    for (int k = 0; k < 9; ++k) step(false);
    for (int k = 0; k < 2; ++k) step(true);
    // With the last step's own wait, the link stays up 0.8 s after the last report before the
    // reader goes.
    s += QStringLiteral("wait 0.5\n");
    return s;
}

// QProcess kills a program still running when it is destroyed, so a check that fails and returns
// early leaves no monitor behind.
struct Program {
    QProcess process;
    void Start(const QString& path, const QStringList& arguments) {
        // The environment has to be set before start(), as a running process no longer takes it
        // over.
        process.setProcessEnvironment(NoDisplay());
        process.start(path, arguments);
    }
};

// Waits for the first output as well as for the start; a simulator that stays silent for 5 s
// counts as failed. Its standard error goes straight to the test's own, where its complaints can
// be seen.
bool StartSim(QProcess& sim, const QStringList& arguments) {
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VELTORA_SIM_PATH), arguments);
    return sim.waitForStarted(5000) && sim.waitForReadyRead(5000);
}

}  // namespace

class HeadlessHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void toldAndKeptTheVisitsOfAReader();
    void aKillLosesAtMostTheLastSecondsAndTheNextRunClosesItsVisits();
    void aRefusedHistoryIsSaidAndMonitoringGoesOn();
    void theDefaultPlaceIsTheStateFolder();
    void aReplayedCaptureGivesTheSameVisits();
    void namedTagsAreToldByNameAndMissedWhenNotHeard();
};

// Runs the whole script with an away time of 1 s, then compares three views of it: the event lines
// printed, the visits stored, and the counts of reports and outages.
void HeadlessHistoryTest::toldAndKeptTheVisitsOfAReader() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    const QString scenario = dir.filePath("visits.scn");
    const QString history = dir.filePath("history.sqlite");
    {
        // The block closes the file, and so writes it out, before the simulator is started to read
        // it.
        QFile f(scenario);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Scenario().toLatin1());
    }
    QProcess sim;
    QVERIFY(StartSim(sim, {"--replay", scenario, "--link", link, "--wait-for-reader"}));
    Program monitor;
    // An away time of 1 s lies between the 0.3 s from one report to the next and the 2.7 s without
    // tag 5. Tag 5 therefore departs exactly once, and tag 6 not at all.
    monitor.Start(QStringLiteral(VELTORA_HEADLESS_PATH),
                  {"--events", "--away-after", "1", "--history", history, "--reader", "hall/r1",
                   "--status-every", "60", link});
    QVERIFY(monitor.process.waitForStarted(5000));
    // The script lasts about 5.3 s (16 steps of 0.3 s and 0.5 s at the end); the limit leaves room
    // for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 20000);
    QByteArray err;
    // Each poll returns only the new bytes, so they are gathered: the words may arrive in two
    // pieces. The monitor must have noticed the loss before it is stopped, or no outage would be
    // stored.
    QTRY_VERIFY_WITH_TIMEOUT((err += monitor.process.readAllStandardError()).contains("is gone"),
                             5000);
    monitor.process.terminate();
    QVERIFY(monitor.process.waitForFinished(5000));
    // terminate() sends SIGTERM, and a stop asked for that way has to end with status 0.
    QCOMPARE(monitor.process.exitCode(), 0);

    // One line per event, in order: 5 and 6 arrive, 5 departs and comes back; the reader's
    // going departs nobody, nor does the stop.
    std::vector<std::string> events;
    // Picks the event lines by their local time with its offset from UTC; other output, such as
    // status lines, does not match and is passed over. The word missing is in the pattern so that
    // an unexpected one would show up in the comparison.
    const QRegularExpression event(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d (arrived|departed|missing) "
        "tag (\\d+)"));
    for (const QByteArray& l : monitor.process.readAllStandardOutput().split('\n')) {
        const auto m = event.match(QString::fromLatin1(l));
        if (m.hasMatch()) events.push_back((m.captured(1) + " " + m.captured(2)).toStdString());
    }
    const std::vector<std::string> told{"arrived 5", "arrived 6", "departed 5", "arrived 5"};
    QCOMPARE(events, told);

    const std::string file = history.toStdString();
    // Tag 5's first visit: 5 reports over 1.2 s, ended by the away time; the others open
    // until the stop, through the outage at the end.
    const std::vector<std::string> visits =
        HistoryRows(file,
                    "SELECT r.name, v.tag, v.reports, v.ended, v.unheard, "
                    "(v.departed_ms - v.arrived_ms + 150) / 300 FROM visits v JOIN readers r ON "
                    "r.id = v.reader_id ORDER BY v.arrived_ms, v.tag");
    // The last column is the length in steps of 300 ms, rounded by adding 150: 1200 ms gives 1350
    // / 300 = 4. The 16 reports of tag 6 span 15 steps and the last two of tag 5 one step, so an
    // open visit ends at its last report and not at the later stop.
    const std::vector<std::string> kept{"hall/r1|5|5|away|0|4", "hall/r1|6|16|stop|1|15",
                                        "hall/r1|5|2|stop|1|1"};
    QCOMPARE(visits, kept);
    // The 23 reports of the script: 7 of tag 5 and 16 of tag 6, none lost and none counted twice.
    QCOMPARE(HistoryValue(file, "SELECT sum(reports) FROM minutes"), std::string("23"));
    // count(ended_ms) skips NULL, so this reads as one outage that has no end: the reader did not
    // come back.
    QCOMPARE(HistoryValue(file, "SELECT count(*), count(ended_ms) FROM outages"),
             std::string("1|0"));
}

// Kills a first run without warning, checks what reached the file, then starts a second run on it.
// The simulator serves both runs, so the same 20 tags are heard again.
void HeadlessHistoryTest::aKillLosesAtMostTheLastSecondsAndTheNextRunClosesItsVisits() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    const QString history = dir.filePath("history.sqlite");
    const std::string file = history.toStdString();
    QProcess sim;
    QVERIFY(StartSim(sim, {"--link", link, "--duration", "60", "--tags", "20", "--period", "40",
                           "--no-silences", "--bad", "0"}));
    // Both runs get the same file and the same reader name, so the second finds the visits the
    // first left open.
    const QStringList arguments{"--history",      history, "--reader", "hall/r1",
                                "--status-every", "1",     link};
    Program first;
    first.Start(QStringLiteral(VELTORA_HEADLESS_PATH), arguments);
    QVERIFY(first.process.waitForStarted(5000));
    // A status line with reports counted; from then on the history has had two seconds
    // and a half to write them.
    QByteArray out;
    long long counted = 0;
    // The blank after the digits matters: a number cut in two by a read does not match until the
    // rest has come.
    const QRegularExpression packets(QStringLiteral("packets=(\\d+) "));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            out += first.process.readAllStandardOutput();
            // The whole output is searched again on each poll and the last match wins, so counted
            // ends as the latest figure printed.
            auto it = packets.globalMatch(QString::fromLatin1(out));
            while (it.hasNext()) counted = it.next().captured(1).toLongLong();
            return counted > 200;
        }(),
        10000);
    QTest::qWait(2500);
    ::kill(static_cast<pid_t>(first.process.processId()), SIGKILL);
    QVERIFY(first.process.waitForFinished(5000));
    // Qt reports an end by a signal as CrashExit, which proves that the program did not stop in
    // its orderly way.
    QCOMPARE(first.process.exitStatus(), QProcess::CrashExit);

    // The file has to be sound as the kill left it, before another run of the monitor opens it.
    QCOMPARE(HistoryValue(file, "PRAGMA quick_check"), std::string("ok"));
    // More reports arrived during the wait, so kept is normally the larger number. Fewer than
    // counted would mean that reports older than 2.5 s were not yet written.
    const long long kept = std::stoll(HistoryValue(file, "SELECT sum(reports) FROM minutes"));
    QVERIFY2(
        kept >= counted,
        qPrintable(
            QStringLiteral("%1 kept, %2 counted 2.5 s before the kill").arg(kept).arg(counted)));
    // One visit for each of the 20 simulated tags is still without a departure, as nothing was
    // left running to close it.
    QCOMPARE(HistoryValue(file, "SELECT count(*) FROM visits WHERE departed_ms IS NULL"),
             std::string("20"));

    Program next;
    next.Start(QStringLiteral(VELTORA_HEADLESS_PATH), arguments);
    QVERIFY(next.process.waitForStarted(5000));
    // Gives the second run time to close the old visits and to hear the 20 tags again, which opens
    // 20 new ones.
    QTest::qWait(2500);
    next.process.terminate();
    QVERIFY(next.process.waitForFinished(5000));
    QCOMPARE(next.process.exitCode(), 0);
    sim.terminate();
    sim.waitForFinished(5000);
    // The killed run's visits end at their last stored report; the next run's at its stop.
    QCOMPARE(HistoryRows(file, "SELECT ended, count(*) FROM visits GROUP BY ended ORDER BY ended"),
             (std::vector<std::string>{"restart|20", "stop|20"}));
    // The second run cannot know when the tags left, so a visit it closes must not reach beyond
    // the last report that was stored.
    QCOMPARE(HistoryValue(file,
                          "SELECT count(*) FROM visits WHERE ended = 'restart' AND "
                          "departed_ms <> last_ms"),
             std::string("0"));
}

void HeadlessHistoryTest::aRefusedHistoryIsSaidAndMonitoringGoesOn() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    const QString history = dir.filePath("notes.sqlite");
    {
        QFile f(history);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file exists and can be read, but does not begin as an SQLite file does, so it must
        // be refused without being overwritten.
        f.write("these are my notes, not a database\n");
    }
    QProcess sim;
    QVERIFY(StartSim(sim, {"--link", link, "--count", "50", "--tags", "3", "--period", "20"}));
    Program monitor;
    monitor.Start(QStringLiteral(VELTORA_HEADLESS_PATH),
                  {"--history", history, "--status-every", "1", link});
    QVERIFY(monitor.process.waitForStarted(5000));
    QByteArray out;
    // The 50 reports sent have to be counted in full, although the history was refused.
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += monitor.process.readAllStandardOutput()).contains("packets=50 "), 15000);
    // The output gathered above is searched too, so this passes at once if the words came along
    // with the count.
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += monitor.process.readAllStandardOutput()).contains("history off"), 5000);
    monitor.process.terminate();
    QVERIFY(monitor.process.waitForFinished(5000));
    out += monitor.process.readAllStandardOutput();
    const QByteArray err = monitor.process.readAllStandardError();
    // The reason is given on standard error once, while the status lines on standard output go on
    // showing it.
    QVERIFY2(err.count("history off: ") == 1, err.constData());
    QVERIFY2(err.contains("not a history"), err.constData());
    // Trimmed first, as the final line break would otherwise leave an empty last entry in the
    // list.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QVERIFY2(lines.back().endsWith(" history off: " + history.toLocal8Bit() +
                                   ": not a history (not an SQLite file)"),
             lines.back().constData());
    // The user's file has to be byte for byte what it was.
    QFile f(history);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("these are my notes, not a database\n"));
}

void HeadlessHistoryTest::theDefaultPlaceIsTheStateFolder() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    QProcess sim;
    QVERIFY(StartSim(sim, {"--link", link, "--count", "30", "--tags", "2", "--period", "20"}));
    QProcess monitor;
    // A plain QProcess is used instead of Program, whose Start() would replace the environment
    // with one that lacks this variable.
    QProcessEnvironment env = NoDisplay();
    // The state folder is not created here, so the program has to make it, and the veltora folder
    // in it, by itself.
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    monitor.setProcessEnvironment(env);
    monitor.start(QStringLiteral(VELTORA_HEADLESS_PATH), {"--status-every", "1", link});
    QVERIFY(monitor.waitForStarted(5000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("packets=30 "),
                             15000);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    const std::string file =
        dir.filePath(QStringLiteral("state/veltora/history.sqlite")).toStdString();
    QCOMPARE(HistoryValue(file, "SELECT sum(reports) FROM minutes"), std::string("30"));
    // Named after the host and the device, as the default MQTT topic.
    const std::string reader = HistoryValue(file, "SELECT name FROM readers");
    // The host part varies with the machine, so just the end is checked: the link's file name.
    QVERIFY2(QString::fromStdString(reader).endsWith(QStringLiteral("/reader")), reader.c_str());
    // Of the three bits masked out, group read must be set, and group write and read by others
    // must not: a mode of 0640 passes, 0644 and 0660 fail.
    QCOMPARE(QFileInfo(QString::fromStdString(file)).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup),
             QFile::Permissions(QFile::ReadGroup));
}

// Records a live session as a capture while it writes its history, then builds a second history
// from the capture alone and compares the two.
void HeadlessHistoryTest::aReplayedCaptureGivesTheSameVisits() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    const QString scenario = dir.filePath("visits.scn");
    const QString live = dir.filePath("live.sqlite");
    const QString replayed = dir.filePath("replayed.sqlite");
    const QString capture = dir.filePath("session.scn");
    {
        QFile f(scenario);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Scenario().toLatin1());
    }
    QProcess sim;
    QVERIFY(StartSim(sim, {"--replay", scenario, "--link", link, "--wait-for-reader"}));
    Program monitor;
    // With 30 s the 2.7 s without tag 5 end no visit, so the script gives one visit for each of
    // the two tags.
    monitor.Start(QStringLiteral(VELTORA_HEADLESS_PATH),
                  {"--away-after", "30", "--history", live, "--capture", capture, link});
    QVERIFY(monitor.process.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 20000);
    // The simulator has gone; the pause leaves the monitor time to take in the end of the link
    // before it is stopped.
    QTest::qWait(1500);
    monitor.process.terminate();
    QVERIFY(monitor.process.waitForFinished(5000));

    QProcess replay;
    replay.start(QStringLiteral(VELTORA_REPLAY_PATH), {"--history", replayed, capture});
    QVERIFY(replay.waitForFinished(20000));
    QCOMPARE(replay.exitCode(), 0);

    // Arrivals counted from the first, and durations, in whole ticks (500 ms); the same
    // reports, the same outage marks.
    const std::string visits =
        "SELECT tag, (arrived_ms - t0 + 250) / 500, (departed_ms - arrived_ms + 250) / 500, "
        "reports, unheard FROM visits, (SELECT min(arrived_ms) AS t0 FROM visits) "
        "ORDER BY arrived_ms, tag";
    const std::vector<std::string> liveVisits = HistoryRows(live.toStdString(), visits);
    // Checked before the comparison, as two empty results would be equal as well.
    QCOMPARE(liveVisits.size(), std::size_t(2));
    // Times are taken from the first arrival, as the two files need not share a clock, and rounded
    // to 500 ms by adding 250: a visit of 4500 ms gives 4750 / 500 = 9.
    QCOMPARE(HistoryRows(replayed.toStdString(), visits), liveVisits);
    const std::string minutes =
        "SELECT tag, sum(reports), min(strength_min), max(strength_max) "
        "FROM minutes GROUP BY tag ORDER BY tag";
    // Summed over the minutes of each tag, so the result does not depend on where the minute
    // boundaries fell in either run.
    QCOMPARE(HistoryRows(replayed.toStdString(), minutes),
             HistoryRows(live.toStdString(), minutes));
}

void HeadlessHistoryTest::namedTagsAreToldByNameAndMissedWhenNotHeard() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    const QString scenario = dir.filePath("visits.scn");
    const QString names = dir.filePath("tags.csv");
    {
        QFile f(scenario);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Scenario().toLatin1());
        QFile n(names);
        QVERIFY(n.open(QIODevice::WriteOnly));
        // Tag 5 is in the script and tag 99 is not; tag 6 is heard but left out of the names.
        n.write("5,Front door\n99,Spare key\n");
    }
    QProcess sim;
    QVERIFY(StartSim(sim, {"--replay", scenario, "--link", link, "--wait-for-reader"}));
    Program monitor;
    // A missing time of 2 s is shorter than the 2.7 s without tag 5. History is off, so the events
    // have to work without a file.
    monitor.Start(QStringLiteral(VELTORA_HEADLESS_PATH),
                  {"--events", "--no-history", "--names", names, "--missing-after", "2",
                   "--status-every", "60", link});
    QVERIFY(monitor.process.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 20000);
    monitor.process.terminate();
    QVERIFY(monitor.process.waitForFinished(5000));
    // QProcess has gathered the output since the start, so one read after the end gets it whole.
    const QByteArray out = monitor.process.readAllStandardOutput();
    // Tag 5 is heard throughout but for 2.7 s, more than the missing time: missing once,
    // as is tag 99, never heard; tag 6 has no name and is never missing.
    QVERIFY2(out.contains(" arrived tag 5 (Front door) strength "), out.constData());
    QVERIFY2(out.contains(" missing tag 99 (Spare key)\n"), out.constData());
    // The run goes on for seconds after the 2 s have passed, and the tag must not be told again
    // meanwhile.
    QCOMPARE(out.count(" missing tag 99 "), 1);
    QCOMPARE(out.count(" missing tag 5 (Front door)"), 1);
    QVERIFY2(!out.contains(" missing tag 6"), out.constData());
}

// Needs no display: the test runs on a plain QCoreApplication.
QTEST_GUILESS_MAIN(HeadlessHistoryTest)
#include "headless_history_test.moc"
