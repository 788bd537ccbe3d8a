// The whole receive path against the simulated reader: veltora-sim on a pseudo-terminal
// behind a link, QtSerialLink, and the receive tick on a timer as the window runs it.

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <string>

#include "packet_intake.h"
#include "qt_serial_link.h"
#include "test_support.h"

using veltora::PacketIntake;
using veltora::PacketLog;
using veltora::QtSerialLink;
using veltora::testing::FakeClock;

namespace {

// Passes the link through and counts the bytes the receive tick took.
class CountingLink final : public veltora::SerialLink {
public:
    explicit CountingLink(veltora::SerialLink& link) : m_link(link) {}
    std::int64_t InBufferCount() override { return m_link.InBufferCount(); }
    std::string Input() override {
        std::string bytes = m_link.Input();
        m_bytes += static_cast<std::int64_t>(bytes.size());
        return bytes;
    }
    std::int64_t Bytes() const { return m_bytes; }

private:
    veltora::SerialLink& m_link;
    std::int64_t m_bytes = 0;
};

}  // namespace

class SimEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void countsWhatTheSimSentIntact();
};

void SimEndToEndTest::countsWhatTheSimSentIntact() {
    constexpr int kReports = 400;
    constexpr int kTags = 8;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString linkPath = dir.filePath(QStringLiteral("reader"));

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QStringLiteral(VELTORA_SIM_PATH),
              {QStringLiteral("--link"), linkPath, QStringLiteral("--count"),
               QString::number(kReports), QStringLiteral("--tags"), QString::number(kTags),
               QStringLiteral("--period"), QStringLiteral("4"), QStringLiteral("--rate"),
               QStringLiteral("1000000"), QStringLiteral("--bad"), QStringLiteral("0"),
               QStringLiteral("--seed"), QStringLiteral("42"), QStringLiteral("--print-path")});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 5000);
    QCOMPARE(QString::fromLocal8Bit(sim.readLine()).trimmed(), linkPath);

    QtSerialLink link;
    link.SetCommPort(linkPath);
    QCOMPARE(link.PortOpen(), QString());
    QSignalSpy lost(&link, &QtSerialLink::linkLost);
    FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));
    CountingLink counted(link);
    QTimer tick;
    tick.setInterval(20);
    connect(&tick, &QTimer::timeout, this, [&] { intake.CheckBuffer(counted, false); });
    tick.start();

    // The sim ends once a reader has taken everything it sent, and the line goes with it.
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 5000);
    intake.CheckBuffer(counted, false);  // whatever came in since the last tick
    tick.stop();

    const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    const QRegularExpression summary(
        QStringLiteral("^veltora-sim: sent (\\d+) reports, (\\d+) intact, (\\d+) bytes$"));
    const QRegularExpressionMatch match = summary.match(last);
    QVERIFY2(match.hasMatch(), qPrintable(last));
    QCOMPARE(match.captured(1).toInt(), kReports);
    QCOMPARE(match.captured(2).toInt(), kReports);
    QCOMPARE(counted.Bytes(), match.captured(3).toLongLong());
    QCOMPARE(intake.dPackets(), static_cast<double>(match.captured(2).toInt()));
    QCOMPARE(intake.lErrors(), 0);
    QCOMPARE(intake.sBuffer().size(), 0);
    QCOMPARE(intake.rsTags().RecordCount(), std::size_t{kTags});
}

QTEST_GUILESS_MAIN(SimEndToEndTest)
#include "sim_end_to_end_test.moc"
