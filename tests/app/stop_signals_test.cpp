// SIGTERM, SIGINT and SIGHUP sent to both programs while they read veltora-sim and publish
// to a broker: the window ends as its close button ends it, the headless face ends on the
// first two and goes on through the third. And the window started with no display.

#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <string>
#include <vector>

#include "serial/port_lock.h"
#include "serial/tty_link.h"
#include "tests/support/no_display.h"
#include "tests/support/session_files.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_broker.h"

using veltora::testing::NoDisplay;

namespace {

constexpr int kWaitMs = 10000;

// Runs `program` to its end; its standard output, trimmed.
QString Output(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// A virtual X server (Xvfb) on a display it picks itself, for the window as a program: with
// it xdotool can press the window's Open, which the offscreen platform cannot.
struct XServer {
    QProcess process;
    QProcessEnvironment env;  // the window's: this display, the X platform

    // False when Xvfb did not give a display within 10 s.
    bool Start() {
        // -displayfd writes the display's number on that descriptor once it takes clients.
        process.start(QStringLiteral("Xvfb"),
                      {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!process.waitForStarted(5000)) return false;
        if (!QTest::qWaitFor([this] { return process.canReadLine(); }, kWaitMs)) return false;
        const QString display = QString::fromLatin1(process.readLine()).trimmed();
        env = NoDisplay();
        env.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return !display.isEmpty();
    }
    ~XServer() {
        process.terminate();
        process.waitForFinished(5000);
    }

    // Presses Open in the window titled Veltora (it has the focus there) once it shows.
    bool PressOpen() const {
        const QString window =
            Output(QStringLiteral("xdotool"),
                   {"search", "--sync", "--onlyvisible", "--name", "^Veltora$"}, env)
                .section(QLatin1Char('\n'), 0, 0);
        if (window.isEmpty()) return false;
        // With no window manager nothing gives the window the keyboard.
        Output(QStringLiteral("xdotool"), {"windowfocus", "--sync", window}, env);
        Output(QStringLiteral("xdotool"), {"key", "space"}, env);
        return true;
    }
};

// The first line of the lock file `path`: the process id of its holder; empty when none.
// The process a lock file names (0: none).
pid_t LockHolder(const QString& path) {
    return veltora::LockOwner(veltora::testing::Slurp(path));
}

// The payloads of the sim's --record file as lines.
std::vector<std::string> Recorded(const QString& path) {
    return veltora::testing::Lines(veltora::testing::Slurp(path));
}

// Whether `part` is a run of consecutive lines of `whole`.
bool IsRunOf(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

}  // namespace

class StopSignalsTest : public QObject {
    Q_OBJECT
private slots:
    void endsCleanly_data();
    void endsCleanly();
    void windowWithoutADisplay_data();
    void windowWithoutADisplay();
};

void StopSignalsTest::endsCleanly_data() {
    QTest::addColumn<bool>("window");
    QTest::addColumn<int>("signal");
    for (const bool window : {true, false}) {
        const char* face = window ? "window" : "headless";
        QTest::addRow("%s, SIGTERM", face) << window << int(SIGTERM);
        QTest::addRow("%s, SIGINT", face) << window << int(SIGINT);
        QTest::addRow("%s, SIGHUP", face) << window << int(SIGHUP);
    }
}

void StopSignalsTest::endsCleanly() {
    QFETCH(bool, window);
    QFETCH(int, signal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    XServer x;
    if (window) {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
            QSKIP("the window as a program needs Xvfb and xdotool (apt-get install xvfb xdotool)");
        }
        QVERIFY(x.Start());
    }
    QVERIFY(QDir().mkpath(dir.filePath("broker")));
    veltora::testing::TestBroker broker(dir.filePath("broker"));
    QVERIFY2(broker.Start(), broker.Log().constData());
    veltora::testing::TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "sig/state"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, kWaitMs);

    const QString link = dir.filePath("reader");
    const QString record = dir.filePath("sent");
    QProcess sim;
    QVERIFY(!veltora::testing::StartSimulator(sim, {"--link", link, "--record", record, "--tags",
                                                    "4", "--period", "40", "--duration", "120"})
                 .isEmpty());
    const QString lock = veltora::LockPath(link);
    QVERIFY(!lock.isEmpty());

    const QString log = dir.filePath("reports.log");
    const QStringList options{
        "--log-file",   log,   "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port()),
        "--mqtt-topic", "sig", link};
    QProcess monitor;
    monitor.setProcessEnvironment(window ? x.env : NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH),
                  window ? options : QStringList{"--headless"} + options);
    QVERIFY(monitor.waitForStarted(5000));
    if (window) QVERIFY(x.PressOpen());
    // Reading (the lock is the monitor's), logging and publishing.
    const auto pid = static_cast<pid_t>(monitor.processId());
    QTRY_COMPARE_WITH_TIMEOUT(LockHolder(lock), pid, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(sub.Last("/state"), std::string("online"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(veltora::testing::LogPayloads(log).size() >= 10, kWaitMs);

    if (!window && signal == SIGHUP) {
        // Said once and otherwise ignored: still reading and logging after it.
        QVERIFY(::kill(pid, SIGHUP) == 0);
        QByteArray errors;
        QTRY_VERIFY_WITH_TIMEOUT((errors += monitor.readAllStandardError()).contains("SIGHUP"),
                                 kWaitMs);
        QVERIFY2(errors.contains("veltora: SIGHUP ignored; the log is opened for each report"),
                 errors.constData());
        const std::size_t logged = veltora::testing::LogPayloads(log).size();
        QTRY_VERIFY_WITH_TIMEOUT(veltora::testing::LogPayloads(log).size() > logged + 5, kWaitMs);
        QCOMPARE(monitor.state(), QProcess::Running);
        QVERIFY(QFile::exists(lock));
        signal = SIGTERM;
    }
    QVERIFY(::kill(pid, signal) == 0);
    QVERIFY(monitor.waitForFinished(kWaitMs));
    const QByteArray errors = monitor.readAllStandardError();
    QVERIFY2(monitor.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(monitor.exitCode(), 0);
    QVERIFY2(!QFile::exists(lock), veltora::testing::Slurp(lock).c_str());

    sim.terminate();
    QVERIFY(sim.waitForFinished(kWaitMs));
    // Whole lines only, each a report the reader sent, in the order sent.
    const std::string text = veltora::testing::Slurp(log);
    QVERIFY(text.ends_with("\r\n"));
    const std::vector<std::string> logged = veltora::testing::LogPayloads(log);
    QVERIFY2(IsRunOf(logged, Recorded(record)), text.c_str());

    // "offline" kept for whoever subscribes next, said by the monitor itself: a closed
    // connection would have had the broker publish the same words as its last will.
    veltora::testing::TestSubscriber later;
    QVERIFY(later.Connect(broker.Port(), "sig/state"));
    QTRY_VERIFY_WITH_TIMEOUT(!later.Messages().empty(), kWaitMs);
    QCOMPARE(later.Messages().back().payload, std::string("offline"));
    QVERIFY(later.Messages().back().retained);
    // The broker's readiness probe, which never logs in, is "<unknown>".
    const QString brokerLog = QString::fromLocal8Bit(broker.Log());
    QVERIFY2(brokerLog.contains(QRegularExpression("Client auto-\\S+ disconnected\\.")) &&
                 !brokerLog.contains(QRegularExpression("Client auto-\\S+ closed its connection")),
             qPrintable(brokerLog));
}

void StopSignalsTest::windowWithoutADisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM; empty: unset
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("instead");  // what the message says to run instead
    QTest::newRow("nothing") << QStringList{"7"} << QString() << false
                             << QStringLiteral("--headless PORT");
    QTest::newRow("the site") << QStringList{"--site", "mqtt://127.0.0.1:1"} << QString() << false
                              << QStringLiteral("--headless --site URL");
    QTest::newRow("-platform offscreen")
        << QStringList{"-platform", "offscreen", "7"} << QString() << true << QString();
    QTest::newRow("QT_QPA_PLATFORM=offscreen")
        << QStringList{"7"} << "offscreen" << true << QString();
}

void StopSignalsTest::windowWithoutADisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(bool, starts);
    QFETCH(QString, instead);
    QProcessEnvironment env = NoDisplay();
    if (!platform.isEmpty()) env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    QProcess monitor;
    monitor.setProcessEnvironment(env);
    monitor.start(QStringLiteral(VELTORA_PATH), arguments);
    QVERIFY(monitor.waitForStarted(5000));
    if (starts) {
        // Up long enough to have made its window; then ended as a window is.
        QVERIFY(!monitor.waitForFinished(1500));
        monitor.terminate();
        QVERIFY(monitor.waitForFinished(kWaitMs));
        QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
        QCOMPARE(monitor.exitCode(), 0);
        return;
    }
    QVERIFY(monitor.waitForFinished(kWaitMs));
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 2);
    const QByteArray errors = monitor.readAllStandardError();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(
        errors.startsWith("veltora: no display") && errors.trimmed().endsWith(instead.toUtf8()),
        errors.constData());
}

QTEST_GUILESS_MAIN(StopSignalsTest)
#include "stop_signals_test.moc"
