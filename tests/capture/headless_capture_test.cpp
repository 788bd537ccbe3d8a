// veltora --headless --capture as a program against veltora-sim: the capture replays to the
// counts the monitor ended on and to its log, and a capture at its limit says so once.

#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/scenario_text.h"
#include "tests/support/no_display.h"
#include "tests/support/session_files.h"
#include "tools/replay.h"

using veltora::testing::Lines;
using veltora::testing::LogPayloads;
using veltora::testing::Slurp;

using veltora::testing::NoDisplay;

namespace {

// A headless monitor on veltora-sim's line until the sim has sent `count` reports (one in
// ten damaged) and the monitor has read them all; then SIGTERM.
struct Run {
    // Members are initialised in declaration order, so dir must stay above the three paths built
    // from it. The directory and its files are removed along with the Run.
    QTemporaryDir dir;
    QString reader = dir.filePath(QStringLiteral("reader"));
    QString capture = dir.filePath(QStringLiteral("session.scn"));
    QString log = dir.filePath(QStringLiteral("session.log"));
    QByteArray out;
    QByteArray err;
    // -1 in either figure means Go gave up before learning it.
    int intact = -1;
    int exitCode = -1;

    // Returns false as soon as a step fails or runs out of time, leaving in out whatever the
    // monitor had written by then, which the tests print.
    bool Go(const QStringList& extra, int count) {
        QProcess sim;
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start(QStringLiteral(VELTORA_SIM_PATH),
                  {"--link", reader, "--count", QString::number(count), "--tags", "6", "--period",
                   "60", "--bad", "10", "--seed", "8", "--print-path"});
        // The monitor opens the path in reader, so it must not start before the sim has shown a
        // first sign of life on its output.
        if (!sim.waitForStarted(5000) || !sim.waitForReadyRead(5000)) return false;
        QProcess monitor;
        monitor.setProcessEnvironment(NoDisplay());
        monitor.start(QStringLiteral(VELTORA_PROGRAM),
                      QStringList{"--headless", "--log-file", log, "--capture", capture} + extra +
                          QStringList{reader});
        if (!monitor.waitForStarted(5000)) return false;
        if (!sim.waitForFinished(30000)) return false;
        // The path printed at the start has not been read yet and comes ahead of the summary in
        // this text, so the pattern below is searched for and not anchored.
        const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
        const auto m =
            QRegularExpression(QStringLiteral("sent \\d+ reports, (\\d+) intact")).match(last);
        if (!m.hasMatch()) return false;
        intact = m.captured(1).toInt();
        // Every intact report counted: the last of them has been read.
        const QByteArray counted = "packets=" + QByteArray::number(intact) + " ";
        QElapsedTimer waited;
        waited.start();
        // Output is gathered in out and searched as a whole, so a status split between two reads
        // is still found. The space that ends counted keeps packets=13 from matching packets=135.
        while (!(out += monitor.readAllStandardOutput()).contains(counted) &&
               waited.elapsed() < 5000) {
            monitor.waitForReadyRead(200);
        }
        QTest::qWait(700);  // a tag tick after it
        ::kill(static_cast<pid_t>(monitor.processId()), SIGTERM);
        if (!monitor.waitForFinished(5000)) return false;
        // What the monitor wrote on its way out is still in the pipe; LastStatus needs it appended
        // here.
        out += monitor.readAllStandardOutput();
        err = monitor.readAllStandardError();
        exitCode = monitor.exitCode();
        return out.contains(counted);
    }

    QString LastStatus() const {
        // Without trimmed the final newline would make the last element empty. split returns at
        // least one element, so back() is valid even when there was no output.
        const QList<QByteArray> lines = out.trimmed().split('\n');
        return QString::fromLatin1(lines.back());
    }
};

}  // namespace

// Each slot builds its own Run, so the two tests share no files and no processes.
class HeadlessCaptureTest : public QObject {
    Q_OBJECT
private slots:
    void captureReplaysToTheCountsAndTheLog();
    void captureAtItsLimitSaysSoOnce();
};

// The monitor's last status line is the reference: its figures are held against the size of the
// capture file and against what a replay of that file shows.
void HeadlessCaptureTest::captureReplaysToTheCountsAndTheLog() {
    Run run;
    QVERIFY(run.dir.isValid());
    QVERIFY2(run.Go({}, 150), run.out.constData());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("capturing to " + run.capture.toLocal8Bit()), run.err.constData());
    QVERIFY2(!run.err.contains("Capture stopped"), run.err.constData());
    const QString status = run.LastStatus();
    // The $ requires capture= to end the line with a plain number, so a capture that had stopped
    // would not match.
    const QRegularExpressionMatch figures =
        QRegularExpression(
            QStringLiteral("packets=(\\d+) errors=(\\d+) data=(\\d+) .* capture=(\\d+)$"))
            .match(status);
    QVERIFY2(figures.hasMatch(), qPrintable(status));
    QVERIFY(figures.captured(2).toInt() > 0);  // damaged reports were read
    const std::string text = Slurp(run.capture);
    QCOMPARE(QString::number(text.size()), figures.captured(4));

    std::ostringstream out, err;
    const QString replayLog = run.dir.filePath(QStringLiteral("replay.log"));
    QCOMPARE(veltora::replay::Run(text, replayLog.toStdString(), out, err), 0);
    QCOMPARE(err.str(), std::string());
    std::string lastData;
    for (const std::string& line : Lines(out.str())) {
        // Later data lines overwrite earlier ones, because the final status can agree only with
        // the text standing at the end of the replay.
        if (line.rfind("data ", 0) == 0) lastData = *veltora::scenario::Unescape(line.substr(5));
    }
    // The placeholders are numbered by argument, not by position: Data comes second in the text
    // but takes the third figure.
    QCOMPARE(QString::fromStdString(lastData),
             QStringLiteral("Packets: %1\r\nData: %3\r\nErrors: %2")
                 .arg(figures.captured(1), figures.captured(2), figures.captured(3)));
    const std::vector<std::string> payloads = LogPayloads(run.log);
    // One log record for each intact report and none for a damaged one. The replay's log must then
    // hold the same payloads in the same order.
    QCOMPARE(payloads.size(), static_cast<std::size_t>(run.intact));
    QVERIFY(LogPayloads(replayLog) == payloads);
}

void HeadlessCaptureTest::captureAtItsLimitSaysSoOnce() {
    Run run;
    QVERIFY(run.dir.isValid());
    // 2K means 2048 bytes, the figure expected in the message and in the size check below.
    QVERIFY2(run.Go({"--capture-max", "2K"}, 100), run.out.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err.count("reached its size limit of 2048 bytes"), 1);
    QVERIFY2(run.LastStatus().endsWith(QStringLiteral(" capture=stopped")),
             qPrintable(run.LastStatus()));
    const std::string text = Slurp(run.capture);
    // The lower bound rules out a capture that stopped with next to nothing in it.
    QVERIFY(text.size() <= 2048 && text.size() > 100);
    std::ostringstream out, err;
    const QString replayLog = run.dir.filePath(QStringLiteral("replay.log"));
    QCOMPARE(veltora::replay::Run(text, replayLog.toStdString(), out, err), 0);
    // Monitoring and logging went on past the limit.
    QCOMPARE(LogPayloads(run.log).size(), static_cast<std::size_t>(run.intact));
}

QTEST_GUILESS_MAIN(HeadlessCaptureTest)
#include "headless_capture_test.moc"
