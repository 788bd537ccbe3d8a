// veltora --headless as a program against the simulated reader, with no display.

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <string>
#include <vector>

#include "app/headless_face.h"
#include "tests/support/no_display.h"

using veltora::testing::NoDisplay;

namespace {

// The counters of the last status line in `output`.
QString LastFigures(const QByteArray& output) {
    const QList<QByteArray> lines = output.trimmed().split('\n');
    const QString last = QString::fromLatin1(lines.back());
    return last.mid(last.indexOf(QLatin1Char(' ')) + 1);
}

struct Sim {
    QProcess process;
    // Starts veltora-sim behind `link` with `arguments`; false when it did not come up.
    bool Start(const QString& link, const QStringList& arguments) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(VELTORA_SIM_PATH),
                      arguments + QStringList{"--link", link, "--bad", "0"});
        return process.waitForStarted(5000) && process.waitForReadyRead(5000);
    }
    // The "sent N reports, I intact, B bytes" summary's I, once the sim has ended.
    int Intact() {
        const QString last = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
        const auto m =
            QRegularExpression(QStringLiteral("sent \\d+ reports, (\\d+) intact")).match(last);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
};

}  // namespace

class HeadlessTest : public QObject {
    Q_OBJECT

private slots:
    void printsPlainLinesLogsAndEndsOnSigterm_data();
    void printsPlainLinesLogsAndEndsOnSigterm();
    void readsAgainAfterAnUnplug();
    void pacesThePlainLines_data();
    void pacesThePlainLines();
    void waitsForAPortMissingAtStart();
    void twoServicesLogApartInTheStateFolder();
    void answersHelpWithoutADisplay_data();
    void answersHelpWithoutADisplay();
    void mapsNoDesktopLibrary();
    void fitsTheScreen_data();
    void fitsTheScreen();
    void namesTheTagsShown();
};

void HeadlessTest::printsPlainLinesLogsAndEndsOnSigterm_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void HeadlessTest::printsPlainLinesLogsAndEndsOnSigterm() {
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    // A log the user names may be a symbolic link.
    const QString log = dir.filePath("reports.log");
    QVERIFY(QFile::link(dir.filePath("real.log"), log));
    Sim sim;
    QVERIFY(sim.Start(link, {"--count", "120", "--tags", "6", "--period", "30"}));

    QProcess monitor;
    monitor.setProcessEnvironment(NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH), {"--headless", "--log-file", log, link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.process.state() == QProcess::NotRunning, 30000);
    const int sent = sim.Intact();
    QCOMPARE(sent, 120);
    // The count reaches the status line within a second or two of the last report.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("packets=120 "),
                             5000);
    ::kill(static_cast<pid_t>(monitor.processId()), signal);
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 0);
    out += monitor.readAllStandardOutput();

    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d packets=\\d+ "
                       "errors=\\d+ data=\\d+ "
                       "tags=\\d+ active=\\d+ link=(reading|gone) mqtt=off dropped=0$"));
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QVERIFY(lines.size() >= 2);
    for (const QByteArray& l : lines)
        QVERIFY2(line.match(QString::fromLatin1(l)).hasMatch(), l.constData());
    // Printed only when something changed.
    for (qsizetype i = 1; i < lines.size(); ++i)
        QVERIFY(LastFigures(lines[i]) != LastFigures(lines[i - 1]));
    QVERIFY2(LastFigures(out).startsWith("packets=120 errors=0 data=0 tags=6 active="),
             out.constData());
    QFile file(dir.filePath("real.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count("\r\n"), 120);
    const QByteArray errors = monitor.readAllStandardError();
    QVERIFY2(!errors.contains("platform"), errors.constData());  // no display was looked for
}

void HeadlessTest::readsAgainAfterAnUnplug() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    Sim sim;
    // Sends 1 s, silent 1 s, unplugged 1 s, sends again; ends while silent.
    QVERIFY(sim.Start(
        link, {"--unplug-every", "1", "--duration", "4.5", "--period", "40", "--no-silences"}));
    QProcess monitor;
    monitor.setProcessEnvironment(NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH), {"--headless", "--baud", "9600", link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.process.state() == QProcess::NotRunning, 30000);
    const int sent = sim.Intact();
    QVERIFY(sent > 0);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput())
                                 .contains(QStringLiteral("packets=%1 ").arg(sent).toLatin1()),
                             5000);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitCode(), 0);
    const QByteArray errors = monitor.readAllStandardError();
    // Told on standard error; the status line may not catch the second the link was away.
    QVERIFY2(errors.contains("is gone") && errors.contains("is back"), errors.constData());
    QVERIFY2(errors.indexOf("is gone") < errors.indexOf("is back"), errors.constData());
    // Paced a minute apart, yet each going and coming back printed a line at once: only the
    // first line and the states' changes (the sim's end is the last) are on standard output.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QStringList words;
    for (const QByteArray& l : lines) {
        const auto m =
            QRegularExpression(QStringLiteral(" link=(\\w+) ")).match(QString::fromLatin1(l));
        QVERIFY2(m.hasMatch(), l.constData());
        if (words.isEmpty() || words.back() != m.captured(1)) words << m.captured(1);
    }
    QCOMPARE(words, (QStringList{"reading", "gone", "reading", "gone"}));
    QVERIFY2(lines.size() <= 5, out.constData());
    // The speed is said when the port opens, for a journal read later.
    QVERIFY2(errors.startsWith("veltora: reading " + link.toLocal8Bit() + ", 9600 8N1\n"),
             errors.constData());
}

void HeadlessTest::pacesThePlainLines_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("fewest");  // lines in 4.5 s of steady reports, the last at the stop
    QTest::addColumn<int>("most");
    // Not a terminal: a minute apart, so only the first line and the last.
    QTest::newRow("default") << QStringList{} << 2 << 2;
    // A line's timer and the test's own waits drift apart on a loaded machine: a line
    // either way is allowed, never the next pace's count.
    QTest::newRow("every second") << QStringList{"--status-every", "1"} << 4 << 7;
    QTest::newRow("every 2 s") << QStringList{"--status-every", "2"} << 2 << 4;
}

void HeadlessTest::pacesThePlainLines() {
    QFETCH(QStringList, options);
    QFETCH(int, fewest);
    QFETCH(int, most);
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    Sim sim;
    QVERIFY(sim.Start(link, {"--duration", "30", "--period", "20", "--no-silences"}));
    QProcess monitor;
    monitor.setProcessEnvironment(NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH),
                  QStringList{"--headless"} + options + QStringList{link});
    QVERIFY(monitor.waitForStarted(5000));
    QTest::qWait(4500);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitCode(), 0);
    const QByteArray out = monitor.readAllStandardOutput();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QVERIFY2(lines.size() >= fewest && lines.size() <= most, out.constData());
    for (const QByteArray& l : lines) QVERIFY2(l.contains(" link=reading "), l.constData());
    sim.process.terminate();
    sim.process.waitForFinished(5000);
}

void HeadlessTest::waitsForAPortMissingAtStart() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    QProcess monitor;
    monitor.setProcessEnvironment(NoDisplay());
    // A log in a folder that does not exist: every report fails to log.
    const QString log = dir.filePath("no-such-folder/reports.log");
    monitor.start(QStringLiteral(VELTORA_PATH), {"--headless", "--log-file", log, link});
    QVERIFY(monitor.waitForStarted(5000));
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += monitor.readAllStandardError()).contains("trying again every second"), 5000);
    QVERIFY2(errors.contains(link.toLocal8Bit()), errors.constData());
    QVERIFY(monitor.state() == QProcess::Running);
    // Tried every second, said once; the link reads as gone meanwhile.
    QTest::qWait(2500);
    errors += monitor.readAllStandardError();
    QCOMPARE(errors.count("trying again every second"), 1);
    // The link's sentence, its full stop given up for the face's clause.
    QVERIFY2(errors.contains("device name is right; trying again every second\n"),
             errors.constData());
    QByteArray out = monitor.readAllStandardOutput();
    QVERIFY2(out.contains(" link=gone ") && !out.contains("link=reading"), out.constData());

    Sim sim;
    QVERIFY(sim.Start(link, {"--count", "40", "--period", "30"}));
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("link=reading"),
                             5000);
    QTRY_VERIFY_WITH_TIMEOUT(sim.process.state() == QProcess::NotRunning, 30000);
    // What the sim sent before the port was open is not seen; what it sent after is.
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("tags=8 "), 5000);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitCode(), 0);
    // The log's failure is said once, not at every tick that brought reports.
    errors += monitor.readAllStandardError();
    QCOMPARE(errors.count("; logging is off"), 1);
    QVERIFY2(!errors.contains(".;"), errors.constData());
    QVERIFY2(errors.contains(log.toLocal8Bit()), errors.constData());
}

void HeadlessTest::twoServicesLogApartInTheStateFolder() {
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    QVERIFY(QDir().mkdir(state));
    struct Service {
        QString instance;
        int count = 0;
        Sim sim;
        QProcess monitor;
    };
    Service services[2];
    services[0].instance = QStringLiteral("ttyUSB0");
    services[0].count = 30;
    services[1].instance = QStringLiteral("ttyUSB1");
    services[1].count = 50;
    for (Service& s : services) {
        const QString link = dir.filePath(s.instance);
        QVERIFY(s.sim.Start(
            link, {"--count", QString::number(s.count), "--tags", "1", "--period", "20"}));
        // As systemd starts the unit's instance: its state folder and its %i.
        QProcessEnvironment env = NoDisplay();
        env.insert("STATE_DIRECTORY", state);
        env.insert("VELTORA_INSTANCE", s.instance);
        s.monitor.setProcessEnvironment(env);
        s.monitor.start(QStringLiteral(VELTORA_HEADLESS_PATH), {"--log", link});
        QVERIFY(s.monitor.waitForStarted(5000));
    }
    for (Service& s : services) {
        QTRY_VERIFY_WITH_TIMEOUT(s.sim.process.state() == QProcess::NotRunning, 30000);
        QCOMPARE(s.sim.Intact(), s.count);
    }
    QTest::qWait(500);  // the last receive tick
    for (Service& s : services) {
        s.monitor.terminate();
        QVERIFY(s.monitor.waitForFinished(5000));
        QCOMPARE(s.monitor.exitCode(), 0);
        const QString log = state + "/veltora-" + s.instance + ".log";
        const QByteArray errors = s.monitor.readAllStandardError();
        QVERIFY2(errors.contains("logging to " + log.toLocal8Bit() + "\n"), errors.constData());
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count("\r\n"), s.count);
    }

    // A state folder that cannot be written: said once, at the start, and monitoring goes on.
    Sim sim;
    const QString link = dir.filePath("ttyUSB2");
    QVERIFY(sim.Start(link, {"--count", "20", "--period", "20"}));
    QProcess monitor;
    QProcessEnvironment env = NoDisplay();
    env.insert("STATE_DIRECTORY", dir.filePath("no-such-state"));
    env.insert("VELTORA_INSTANCE", "ttyUSB2");
    monitor.setProcessEnvironment(env);
    monitor.start(QStringLiteral(VELTORA_HEADLESS_PATH), {"--log", "--status-every", "1", link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.process.state() == QProcess::NotRunning, 30000);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("packets=20 "),
                             5000);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    const QByteArray errors = monitor.readAllStandardError();
    QVERIFY2(
        errors.startsWith("veltora: Cannot log to " + dir.filePath("no-such-state").toLocal8Bit() +
                          "/veltora-ttyUSB2.log: its folder"),
        errors.constData());
    QCOMPARE(errors.count("logging is off"), 1);
    QVERIFY2(!errors.contains("logging to"), errors.constData());
}

void HeadlessTest::answersHelpWithoutADisplay_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("veltora --headless")
        << QStringLiteral(VELTORA_PATH) << QStringList{"--headless", "--help"};
    QTest::newRow("veltora-headless") << QStringLiteral(VELTORA_HEADLESS_PATH) << QStringList{"-h"};
}

void HeadlessTest::answersHelpWithoutADisplay() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    p.start(program, arguments);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QByteArray help = p.readAllStandardOutput();
    QVERIFY2(help.startsWith("Usage: veltora-headless [options] PORT\n"), help.constData());
    for (const char* option : {"--log-file", "--baud <N>", "--mqtt <URL>", "--mqtt-password-file",
                               "--mqtt-topic", "--mqtt-cafile", "SIGHUP is ignored"}) {
        QVERIFY2(help.contains(option), help.constData());
    }
    QVERIFY2(!help.contains("--headless"), help.constData());
}

void HeadlessTest::mapsNoDesktopLibrary() {
    QTemporaryDir dir;
    const QString link = dir.filePath("reader");
    Sim sim;
    QVERIFY(sim.Start(link, {"--duration", "30", "--period", "30"}));
    QProcess monitor;
    monitor.setProcessEnvironment(NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH), {"--headless", link});
    QVERIFY(monitor.waitForStarted(5000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += monitor.readAllStandardOutput()).contains("link=reading"),
                             5000);
    // veltora has become the veltora-headless beside it, in the same process.
    const QString proc = QStringLiteral("/proc/%1/").arg(monitor.processId());
    QCOMPARE(QFileInfo(proc + "exe").symLinkTarget(),
             QFileInfo(QStringLiteral(VELTORA_HEADLESS_PATH)).canonicalFilePath());
    QFile maps(proc + "maps");
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(mapped.contains("libQt6Core.so"), mapped.constData());
    for (const char* library : {"libQt6Widgets", "libQt6Gui", "libQt6Charts", "libQt6OpenGL",
                                "libQt6SerialPort", "libGL", "libEGL", "libX11", "libxcb"}) {
        QVERIFY2(!mapped.contains(library), library);
    }
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitCode(), 0);
    sim.process.terminate();
    sim.process.waitForFinished(5000);
}

void HeadlessTest::fitsTheScreen_data() {
    QTest::addColumn<int>("tags");
    QTest::addColumn<int>("shown");     // tag lines shown
    QTest::addColumn<QString>("more");  // the last tag line when cut, else empty
    // 25 lines: 3 Data, a blank, 3 headings, the tags, a blank, 2 status lines.
    QTest::newRow("none") << 0 << 0 << "";
    QTest::newRow("all fit") << 15 << 15 << "";
    QTest::newRow("one too many") << 16 << 14 << "+2 more";
    QTest::newRow("many") << 1000 << 14 << "+986 more";
}

void HeadlessTest::fitsTheScreen() {
    QFETCH(int, tags);
    QFETCH(int, shown);
    QFETCH(QString, more);
    const std::string data = "Packets: 12\r\nData: 0\r\nErrors: 0";
    std::string summary = "Tags Found: " + std::to_string(tags) +
                          "\r\nActive Tags: " + std::to_string(tags) +
                          "\r\n--------------------\r\n";
    for (int i = 0; i < tags; ++i) summary += "-9223372036854775808 (-32768 / -32768)\r\n";
    const std::string status =
        "2026-12-22T10:42:13+01:00 packets=12345678901 errors=2147483647 data=4294967295 "
        "tags=100000 "
        "active=100000 link=reading mqtt=down dropped=100000";
    const std::vector<std::string> lines = veltora::ScreenLines(data, summary, status, 80, 25);
    QVERIFY(lines.size() <= 25);
    for (const std::string& l : lines) QVERIFY(l.size() <= 80);
    QCOMPARE(lines[0], std::string("Packets: 12"));
    QCOMPARE(lines[4], std::string("Tags Found: ") + std::to_string(tags));
    int tagLines = 0;
    for (const std::string& l : lines)
        tagLines += l.find(" (-32768 / -32768)") != std::string::npos;
    QCOMPARE(tagLines, shown);
    const std::string lastTagLine = lines[static_cast<std::size_t>(7 + shown)];
    QCOMPARE(QString::fromStdString(lastTagLine), more);
    // The whole status line, wrapped at a blank.
    const std::string joined = lines[lines.size() - 2] + " " + lines.back();
    QCOMPARE(joined, status);
}

void HeadlessTest::namesTheTagsShown() {
    // 20 active tags, of which the screen shows 15 and "+5 more"; tags 1, 13 and 15 are
    // named, 15 below the cut.
    std::string summary = "Tags Found: 20\r\nActive Tags: 20\r\n--------------------\r\n";
    for (int i = 0; i < 20; ++i) summary += std::to_string(i) + " (3 / 3)\r\n";
    std::vector<std::size_t> asked;
    const auto nameOf = [&](std::size_t row) -> std::string_view {
        asked.push_back(row);
        if (row == 1) return "front door";
        if (row == 13) return "Gate K\xc3\xb6ln";
        if (row == 15) return "never shown";
        return {};
    };
    const std::vector<std::string> lines = veltora::ScreenLines(
        "Packets: 1\r\nData: 0\r\nErrors: 0", summary, "status", 80, 25, nameOf);
    QCOMPARE(lines[7], std::string("0 (3 / 3)"));
    QCOMPARE(lines[8], std::string("1 (3 / 3)  front door"));
    QCOMPARE(lines[20], std::string("13 (3 / 3)  Gate K\xc3\xb6ln"));
    QCOMPARE(lines[21], std::string("14 (3 / 3)"));
    QCOMPARE(lines[22], std::string("+5 more"));
    QCOMPARE(asked.size(), std::size_t{15});  // the lines shown only
}

QTEST_GUILESS_MAIN(HeadlessTest)
#include "headless_test.moc"
