// A live session captured and played back: veltora-sim with damaged reports and an
// unplug, read through the tty link with a capture, then the capture run through the
// replay driver. The replay must show the texts the session showed, in order, and log the
// same payloads.

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/serial/captured_session.h"
#include "tests/support/session_files.h"
#include "tests/support/sim_process.h"
#include "tools/replay.h"

using veltora::testing::CapturedSession;

using veltora::testing::Joined;
using veltora::testing::Lines;
using veltora::testing::LogPayloads;
using veltora::testing::Slurp;

namespace {

using veltora::testing::StartSimulator;

}  // namespace

class CaptureRoundTripTest : public QObject {
    Q_OBJECT

private slots:
    void replayShowsWhatTheSessionShowed();
    void simSendsTheCapturesBytesAndUnplugs();
    void simWaitsForTheMonitor();
    void simRefusesABadCapture_data();
    void simRefusesABadCapture();
    void simRefusesADirectory();
};

void CaptureRoundTripTest::replayShowsWhatTheSessionShowed() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reader = dir.filePath(QStringLiteral("reader"));
    const QString capturePath = dir.filePath(QStringLiteral("session.scn"));
    const QString sessionLog = dir.filePath(QStringLiteral("session.log"));
    const QString replayLog = dir.filePath(QStringLiteral("replay.log"));

    // Sends for 2.5 s, silent 1 s, unplugged about 1 s, then sends until the end.
    QProcess sim;
    QCOMPARE(
        StartSimulator(sim, {"--link", reader, "--bad", "10", "--unplug-every", "2.5", "--duration",
                             "7", "--tags", "6", "--period", "40", "--seed", "13", "--print-path"}),
        reader);

    CapturedSession session(sessionLog.toStdString());
    QSignalSpy lost(&session.Link(), &veltora::PortLink::linkLost);
    QSignalSpy restored(&session.Link(), &veltora::PortLink::linkRestored);
    session.SetLogging(true);
    QCOMPARE(session.Start(reader, capturePath.toStdString()), QString());
    // "Log Data" off for a while and on again.
    QTimer::singleShot(1200, [&] { session.SetLogging(false); });
    QTimer::singleShot(1900, [&] { session.SetLogging(true); });

    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 2, 5000);  // the unplug and the end
    QCOMPARE(restored.count(), 1);
    session.ReceiveTick();
    session.TagTick();
    session.Stop();
    QVERIFY(!session.Capture().TakeFailure().has_value());

    const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    const QRegularExpressionMatch sent =
        QRegularExpression(QStringLiteral("sent (\\d+) reports, (\\d+) intact")).match(last);
    QVERIFY2(sent.hasMatch(), qPrintable(last));
    QVERIFY2(sent.captured(2).toInt() < sent.captured(1).toInt(), "no damaged report was sent");
    QVERIFY(session.Intake().dPackets() > 100);

    const std::string capture = Slurp(capturePath);
    QVERIFY(capture.find("\n# lost ") != std::string::npos);
    QVERIFY(capture.find("\n# back\n") != std::string::npos);
    QVERIFY(capture.find("\nlog off\n") != std::string::npos);

    std::ostringstream out, err;
    QCOMPARE(veltora::replay::Run(capture, replayLog.toStdString(), out, err), 0);
    QCOMPARE(out.str(), Joined(session.Shown()));
    const std::vector<std::string> payloads = LogPayloads(sessionLog);
    QVERIFY(payloads.size() > 10);
    QVERIFY(payloads.size() <
            static_cast<std::size_t>(sent.captured(2).toInt()));  // log was off a while
    QVERIFY(LogPayloads(replayLog) == payloads);
}

// veltora-sim --replay puts every byte of the rx lines on the line unchanged, and with a link
// it unplugs at "# lost" and plugs in again at "# back". Bytes a capture shows read just
// after "# lost" had arrived before the loss, so they come before the unplug.
void CaptureRoundTripTest::simSendsTheCapturesBytesAndUnplugs() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reader = dir.filePath(QStringLiteral("reader"));
    const QString scenario = dir.filePath(QStringLiteral("s.scn"));
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    {
        std::ofstream out(scenario.toStdString(), std::ios::binary);
        out << "# veltora capture 0.1.0 test 2026-01-01T00:00:00.000+00:00\n"
            << "wait 0.300\nrx RX: 1,2,3,4\\n\\r\nbuffer\n"
            << "wait 0.200\nrx " << veltora::scenario::Escape(every) << "\nbuffer\ntags\n"
            << "wait 0.100\n# lost Input/output error\nrx late\\n\\r\nbuffer\n"
            << "wait 1.500\n# back\nwait 0.300\nrx RX: 5,6,7,8\\n\\r\nbuffer\n";
    }
    QProcess sim;
    QCOMPARE(StartSimulator(sim, {"--replay", scenario, "--link", reader, "--print-path"}), reader);

    veltora::TtyLink link;
    link.SetCommPort(reader);
    link.SetRetryInterval(std::chrono::milliseconds(50));
    QCOMPARE(link.PortOpen(), QString());
    QSignalSpy lost(&link, &veltora::PortLink::linkLost);
    QSignalSpy restored(&link, &veltora::PortLink::linkRestored);
    std::string received;
    std::string beforeLoss;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        received += link.Input();
        if (lost.count() == 0) beforeLoss = received;
    });
    tick.start();
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 20000);
    QCOMPARE(sim.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 2, 5000);
    received += link.Input();
    tick.stop();
    QCOMPARE(restored.count(), 1);
    const std::string before = "RX: 1,2,3,4\n\r" + every + "late\n\r";
    QVERIFY(beforeLoss == before);
    QVERIFY(received == before + "RX: 5,6,7,8\n\r");
    QCOMPARE(
        QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed(),
        QStringLiteral("veltora-sim: sent 2 reports, 0 intact, %1 bytes").arg(received.size()));
}

// With --wait-for-reader nothing is sent until the monitor has opened the line, so bytes
// half a second apart in the capture arrive in different reads however late that is.
void CaptureRoundTripTest::simWaitsForTheMonitor() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reader = dir.filePath(QStringLiteral("reader"));
    const QString scenario = dir.filePath(QStringLiteral("s.scn"));
    std::ofstream(scenario.toStdString()) << "rx first\nwait 0.500\nrx second\n";
    QProcess sim;
    QVERIFY(!StartSimulator(
                 sim, {"--replay", scenario, "--link", reader, "--wait-for-reader", "--print-path"})
                 .isEmpty());
    QTest::qWait(1000);  // the capture's whole length, before the monitor comes

    veltora::TtyLink link;
    link.SetCommPort(reader);
    QCOMPARE(link.PortOpen(), QString());
    std::vector<std::string> reads;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        if (link.InBufferCount() > 0) reads.push_back(link.Input());
    });
    tick.start();
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 10000);
    tick.stop();
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY2(reads == (std::vector<std::string>{"first", "second"}), Joined(reads).c_str());
}

void CaptureRoundTripTest::simRefusesABadCapture_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("bad escape") << QByteArray("rx ok\nrx bad\\q\n") << "line 2: bad escape";
    QTest::newRow("bad wait") << QByteArray("\nwait 1.2345\n") << "line 2: wait needs";
    QTest::newRow("unknown command")
        << QByteArray("buffer\nfrobnicate\n") << "line 2: unknown command";
    // Times past a year would overflow the nanoseconds of the sending schedule.
    QTest::newRow("wait past a year")
        << QByteArray("rx a\nwait 9999999999\n") << "bad.scn: line 2: wait is longer than a year";
    QTest::newRow("waits adding up past a year")
        << QByteArray("wait 31535999\nrx a\nwait 0.999\nwait 0.002\n")
        << "bad.scn: line 4: the waits add up to more than a year";
    QTest::newRow("negative wait") << QByteArray("wait -5\n") << "bad.scn: line 1: wait needs";
}

void CaptureRoundTripTest::simRefusesADirectory() {
    // A directory reads as nothing: it would play as an empty capture and exit 0.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess sim;
    sim.start(QStringLiteral(VELTORA_SIM_PATH), {"--replay", dir.path()});
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QVERIFY2(error.contains(dir.path() + " is a directory"), qPrintable(error));
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());
}

void CaptureRoundTripTest::simRefusesABadCapture() {
    QFETCH(QByteArray, script);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString scenario = dir.filePath(QStringLiteral("bad.scn"));
    QFile file(scenario);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script);
    file.close();
    QProcess sim;
    sim.start(QStringLiteral(VELTORA_SIM_PATH), {"--replay", scenario});
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());  // no reader was started
}

QTEST_GUILESS_MAIN(CaptureRoundTripTest)
#include "capture_round_trip_test.moc"
