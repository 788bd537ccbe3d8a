// A live session captured and played back: veltora-sim with damaged reports and an
// unplug, read through the Qt serial link with a capture, then the capture run through the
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
#include "tools/replay.h"

using veltora::testing::CapturedSession;

namespace {

std::string Slurp(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogPayloads(const QString& log) {
    std::vector<std::string> payloads;
    for (std::string line : Lines(Slurp(log))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        payloads.push_back(line.substr(line.find('\t') + 1));
    }
    return payloads;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

class CaptureRoundTripTest : public QObject {
    Q_OBJECT

private slots:
    void replayShowsWhatTheSessionShowed();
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
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VELTORA_SIM_PATH),
              {"--link", reader, "--bad", "10", "--unplug-every", "2.5", "--duration", "7",
               "--tags", "6", "--period", "40", "--seed", "13", "--print-path"});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 5000);
    QCOMPARE(QString::fromLocal8Bit(sim.readLine()).trimmed(), reader);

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
    QVERIFY(payloads.size() < static_cast<std::size_t>(sent.captured(2).toInt()));  // log was off a while
    QVERIFY(LogPayloads(replayLog) == payloads);
}

QTEST_GUILESS_MAIN(CaptureRoundTripTest)
#include "capture_round_trip_test.moc"
