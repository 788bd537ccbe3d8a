// One behaviour, two faces: the window and the headless face, each on a session built from
// the same parsed command line, driven through the same bytes and ticks on the manual clock
// and the byte-queue link, publishing to one real broker, leave byte-identical logs,
// captures and MQTT report streams.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/headless_face.h"
#include "log/log_place.h"
#include "session/monitor_session.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_support.h"
#include "window/frm_veltora.h"

using veltora::MonitorSession;
using veltora::testing::FakeClock;
using veltora::testing::FakePortLink;

namespace {

constexpr int kWaitMs = 5000;

// What a run left behind.
struct Run {
    QByteArray log;
    QByteArray capture;
    std::vector<std::string> reports;
    std::string lastStatus;
};

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The reader's traffic, tick by tick: reports split across reads, bad fields, a report
// without four fields, noise, and the reader pulled out and put back.
void Drive(MonitorSession& session, FakePortLink& link, FakeClock& clock) {
    // The test moves the ticks; the session's own timers would add ticks of their own.
    for (QTimer* timer : session.findChildren<QTimer*>()) timer->stop();
    for (int k = 1; k <= 60; ++k) {
        clock.Advance(100);
        if (k == 25) link.Unplug(QStringLiteral("pulled out"));
        if (k == 35) link.PlugIn();
        if (k < 25 || k >= 35) {
            const std::string tag = std::to_string(k % 7);
            link.Receive("RX: " + tag + "," + std::to_string(k) + "," + std::to_string(k % 5 - 2) +
                         ",0\n\rRX: 9,");
            link.Receive(k % 9 == 0 ? "x,1,0\n\r" : std::to_string(k) + ",3,1\n\r");
            if (k % 11 == 0) link.Receive("noise\n\rRX: 1,2,3\n\r");
        }
        session.CheckBuffer();
        if (k % 5 == 0) session.CheckTags();
        if (k % 10 == 0) session.EverySecond();
    }
}

}  // namespace

class TwoFacesTest : public QObject {
    Q_OBJECT
private slots:
    void bothFacesLeaveTheSameTrace();

private:
    // Fills `run`; a failed check returns early, and the test then stops.
    void RunFace(veltora::Face face, const veltora::CommandLine& line, const QString& folder,
                 veltora::testing::TestSubscriber& sub, Run& run);
};

void TwoFacesTest::RunFace(veltora::Face face, const veltora::CommandLine& line,
                           const QString& folder, veltora::testing::TestSubscriber& sub, Run& run) {
    const std::size_t reportsBefore = sub.Payloads("/report").size();
    // The command line names its files relative to the folder the program starts in.
    const QString kept = QDir::currentPath();
    QVERIFY(QDir().mkpath(folder) && QDir::setCurrent(folder));
    const veltora::LogPlace place =
        veltora::SessionLogPlace(line.session.logFile, veltora::RealLogPlaceSystem());
    FakeClock clock;
    auto owned = std::make_unique<FakePortLink>();
    FakePortLink& link = *owned;
    auto session = std::make_unique<MonitorSession>(clock, std::move(owned), place, line.session);
    MonitorSession& s = *session;
    double accepted = 0;
    if (face == veltora::Face::Window) {
        veltora::frmVeltora window(std::move(session));
        window.OpenPort();
        Drive(s, link, clock);
        accepted = s.Intake().dPackets();
        QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report").size() - reportsBefore,
                                  static_cast<std::size_t>(accepted), kWaitMs);
        window.close();
    } else {
        std::FILE* out = std::tmpfile();
        veltora::HeadlessFace headless(s, {out, out, false});
        headless.Start();
        Drive(s, link, clock);
        accepted = s.Intake().dPackets();
        QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report").size() - reportsBefore,
                                  static_cast<std::size_t>(accepted), kWaitMs);
        headless.RequestStop();
        session.reset();
        std::fclose(out);
    }
    QDir::setCurrent(kept);
    run.log = ReadAll(QDir(folder).filePath(QStringLiteral("reports.log")));
    run.capture = ReadAll(QDir(folder).filePath(QStringLiteral("session.scn")));
    const std::vector<std::string> all = sub.Payloads("/report");
    run.reports.assign(all.begin() + static_cast<std::ptrdiff_t>(reportsBefore), all.end());
    run.lastStatus = sub.Last("/status");
}

void TwoFacesTest::bothFacesLeaveTheSameTrace() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    veltora::testing::TestBroker broker(dir.filePath(QStringLiteral("broker")));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("broker"))));
    QVERIFY2(broker.Start(), broker.Log().constData());
    veltora::testing::TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "faces/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, kWaitMs);

    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port());
    const veltora::ParsedCommandLine parsed = veltora::ParseCommandLine(
        {"veltora", "--log-file", "reports.log", "--capture", "session.scn", "--history",
         "history.sqlite", "--mqtt", url, "--mqtt-topic", "faces", "/dev/ttyUSB5"});
    QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");

    Run window;
    RunFace(veltora::Face::Window, parsed.line, dir.filePath(QStringLiteral("window")), sub,
            window);
    if (QTest::currentTestFailed()) return;
    Run headless;
    RunFace(veltora::Face::Headless, parsed.line, dir.filePath(QStringLiteral("headless")), sub,
            headless);
    if (QTest::currentTestFailed()) return;

    // Something happened, and the reader's outage is in the capture.
    QVERIFY(window.reports.size() > 50);
    QCOMPARE(window.log.count('\n'), static_cast<qsizetype>(window.reports.size()));
    QVERIFY2(window.capture.contains("\n# lost pulled out\n"),
             window.capture.left(400).constData());
    QVERIFY(window.lastStatus.find("\"packets\":") != std::string::npos);

    QCOMPARE(headless.log, window.log);
    QCOMPARE(headless.capture, window.capture);
    QCOMPARE(headless.reports, window.reports);
}

QTEST_MAIN(TwoFacesTest)
#include "two_faces_test.moc"
