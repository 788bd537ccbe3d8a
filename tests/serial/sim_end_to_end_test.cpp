// The whole receive path against the simulated reader: veltora-sim on a pseudo-terminal
// behind a link, TtyLink, and the receive tick on a timer as the window runs it.

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <string>

#include "intake/packet_intake.h"
#include "serial/tty_link.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_support.h"

using veltora::PacketIntake;
using veltora::PacketLog;
using veltora::TtyLink;
using veltora::testing::FakeClock;

namespace {

using veltora::testing::StartSimulator;

// Passes the link through and counts the bytes the receive tick took.
class CountingLink final : public veltora::SerialLink {
public:
    explicit CountingLink(veltora::SerialLink& link) : m_link(link) {}
    std::int64_t InBufferCount() override { return m_link.InBufferCount(); }
    // Only bytes handed out here are counted, not those still waiting in the link, so the total is
    // what the intake was really given.
    std::string Input() override {
        std::string bytes = m_link.Input();
        m_bytes += static_cast<std::int64_t>(bytes.size());
        return bytes;
    }
    std::int64_t Bytes() const { return m_bytes; }

private:
    // Held by reference, not owned: the link must outlive this wrapper.
    veltora::SerialLink& m_link;
    std::int64_t m_bytes = 0;
};

}  // namespace

// Qt Test runs a slot once for each row its `_data` partner adds, so a new case for the simulator
// needs only a new row.
class SimEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void countsWhatTheSimSentIntact_data();
    void countsWhatTheSimSentIntact();
    void endsCleanlyOnTerminate();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
};

// In the second row one cycle takes 3 s: sending from 0 to 1 s and again from 3 to 4 s. The end at
// 4.5 s falls in the second silence, before another unplug could come at 5 s, hence exactly one
// unplug.
void SimEndToEndTest::countsWhatTheSimSentIntact_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("reports");  // expected from the sim; 0 when it depends on timing
    QTest::addColumn<int>("unplugs");
    QTest::newRow("steady") << QStringList{"--count", "400", "--period", "4", "--rate", "1000000"}
                            << 400 << 0;
    // Sends for 1 s, silent 1 s, unplugged 1 s, sends again: the end comes while silent.
    QTest::newRow("unplugged once") << QStringList{"--unplug-every", "1",  "--duration",   "4.5",
                                                   "--period",       "20", "--no-silences"}
                                    << 0 << 1;
}

// The simulator's own closing tally is the yardstick: its reports and bytes are compared with what
// the wrapper and the intake counted on this side.
void SimEndToEndTest::countsWhatTheSimSentIntact() {
    QFETCH(QStringList, arguments);
    QFETCH(int, reports);
    QFETCH(int, unplugs);
    constexpr int kTags = 8;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString linkPath = dir.filePath(QStringLiteral("reader"));

    QProcess sim;
    // Must come before the link opens, since the name in the temporary directory exists only once
    // the simulator has made it. With --print-path the first line is the bare path.
    QCOMPARE(StartSimulator(
                 sim, arguments + QStringList{"--link", linkPath, "--tags", QString::number(kTags),
                                              "--bad", "0", "--seed", "42", "--print-path"}),
             linkPath);

    TtyLink link;
    link.SetCommPort(linkPath);
    // A short retry lets the link find the name again soon after the simulator plugs back in.
    link.SetRetryInterval(std::chrono::milliseconds(20));
    QCOMPARE(link.PortOpen(), QString());
    QSignalSpy lost(&link, &TtyLink::linkLost);
    QSignalSpy restored(&link, &TtyLink::linkRestored);
    FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));
    CountingLink counted(link);
    QTimer tick;
    tick.setInterval(20);
    // The lambda borrows `intake` and `counted`. The timer is declared after both and so destroyed
    // first, which means no tick can reach them once they are gone, even when a check returns
    // early.
    connect(&tick, &QTimer::timeout, this, [&] { intake.CheckBuffer(counted, false); });
    tick.start();

    // The sim ends once a reader has taken everything it sent, and the line goes with it.
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // The simulator's exit takes the line away once more, so losses exceed unplugs by one: the
    // second row expects 2 lost and 1 restored. The wait is needed because the link may notice the
    // loss only after the process has ended.
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), unplugs + 1, 5000);
    QCOMPARE(restored.count(), unplugs);
    intake.CheckBuffer(counted, false);  // whatever came in since the last tick
    tick.stop();

    const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    // Anchored at both ends, so any further output besides the summary fails the match.
    const QRegularExpression summary(
        QStringLiteral("^veltora-sim: sent (\\d+) reports, (\\d+) intact, (\\d+) bytes$"));
    const QRegularExpressionMatch match = summary.match(last);
    QVERIFY2(match.hasMatch(), qPrintable(last));
    if (reports > 0) QCOMPARE(match.captured(1).toInt(), reports);
    // Guards the row without a fixed count: with nothing sent, the comparisons below would hold as
    // 0 against 0.
    QVERIFY(match.captured(1).toInt() > 0);
    // With --bad 0 every report must go out intact.
    QCOMPARE(match.captured(2), match.captured(1));
    QCOMPARE(counted.Bytes(), match.captured(3).toLongLong());
    QCOMPARE(intake.dPackets(), static_cast<double>(match.captured(2).toInt()));
    QCOMPARE(intake.lErrors(), 0);
    QCOMPARE(intake.sBuffer().size(), 0);
    // Each tag has one row however often it was reported, so 400 reports still give 8 rows.
    QCOMPARE(intake.rsTags().RecordCount(), std::size_t{kTags});
}

// Neither a count nor a duration is given, so the signal is what ends the run.
void SimEndToEndTest::endsCleanlyOnTerminate() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString linkPath = dir.filePath(QStringLiteral("reader"));
    QProcess sim;
    QCOMPARE(StartSimulator(sim, {"--link", linkPath, "--period", "10"}),
             QStringLiteral("veltora-sim: reader on %1").arg(linkPath));
    const QFileInfo link(linkPath);
    QVERIFY(link.isSymLink());
    QVERIFY(link.symLinkTarget().startsWith(QStringLiteral("/dev/pts/")));

    sim.terminate();  // SIGTERM
    QVERIFY(sim.waitForFinished(5000));
    // A process killed by an unhandled SIGTERM would show as a crash exit; a normal one means the
    // simulator caught the signal and shut down itself.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^veltora-sim: sent \\d+ reports, \\d+ intact, \\d+ bytes$"))
                 .match(last)
                 .hasMatch(),
             qPrintable(last));
    // isSymLink() also sees a dangling link, whereas exists() follows it and would miss a name
    // left behind after its pseudo-terminal went.
    QVERIFY(!QFileInfo(linkPath).isSymLink());
}

// Each message is only the part of the error text that must appear, so the wording around it may
// change.
void SimEndToEndTest::rejectsBadOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no tags") << QStringList{"--tags", "0"} << "--tags wants a whole number from 1";
    QTest::newRow("tags not a number") << QStringList{"--tags", "8x"} << "not '8x'";
    QTest::newRow("bad above 100")
        << QStringList{"--bad", "100.5"} << "--bad wants a number from 0 to 100";
    QTest::newRow("rate with a comma")
        << QStringList{"--rate", "11,520"} << "--rate wants a whole number";
    QTest::newRow("negative duration")
        << QStringList{"--duration", "-1"} << "--duration wants a number";
    QTest::newRow("missing value") << QStringList{"--count"} << "--count needs a value";
    QTest::newRow("unknown option") << QStringList{"--baud", "9600"} << "unknown option '--baud'";
    QTest::newRow("unplug a given device")
        << QStringList{"--device", "/dev/null", "--unplug-every", "5"}
        << "--unplug-every needs the pseudo-terminal";
}

// Started directly, as a refused command line never announces a reader to wait for. The time limit
// fails the row if the simulator accepts the options and keeps running.
void SimEndToEndTest::rejectsBadOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess sim;
    sim.start(QStringLiteral(VELTORA_SIM_PATH), arguments);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());  // nothing a script could take for a path
}

// The guiless main supplies a QCoreApplication, whose event loop the timer and the link's signals
// need, without requiring a display.
QTEST_GUILESS_MAIN(SimEndToEndTest)
#include "sim_end_to_end_test.moc"
