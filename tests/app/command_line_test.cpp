// The one command line of both faces: what each option means, and how a command line that
// does not start the monitor ends.

#include "app/command_line.h"

#include <QCoreApplication>
#include <QtTest>

#include "capture/session_capture.h"

using veltora::Face;
using veltora::ParseCommandLine;
using veltora::ParsedCommandLine;

namespace {

// The program's name goes first, as ParseCommandLine takes the arguments as main would get them:
// Args({"7"}) gives {"veltora", "7"}. The strings are read as Latin-1, so keep the rows to plain
// ASCII.
QStringList Args(std::initializer_list<const char*> list) {
    QStringList result{QStringLiteral("veltora")};
    for (const char* a : list) result << QString::fromLatin1(a);
    return result;
}

}  // namespace

class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests. Without it the application name would default to
    // the name of the test executable, while the rows expect veltora.
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("veltora")); }
    void parses_data();
    void parses();
    void optionsMeanTheSameInBothFaces_data();
    void optionsMeanTheSameInBothFaces();
    void capture_data();
    void capture();
    void history_data();
    void history();
    void names_data();
    void names();
    void baud_data();
    void baud();
    void statusEvery_data();
    void statusEvery();
};

// Each row streams its values in the order of the columns, and a literal such as "7" is stored as
// a QString by Qt's own operator. In rows that end (status 0 or 2), parses() checks just status,
// headless and says; the port, logFile and log values there merely fill the columns.
void CommandLineTest::parses_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");  // -1: the monitor starts
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<bool>("log");
    QTest::addColumn<QString>("says");  // in the text printed, when it ends
    // A null QString, which QCOMPARE takes as equal to an empty one, so it can stand for a port or
    // log file that was not given.
    const QString none;
    QTest::newRow("nothing") << Args({}) << -1 << false << none << none << false << none;
    QTest::newRow("a port") << Args({"7"}) << -1 << false << "7" << none << false << none;
    // A log file turns logging on by itself: log is expected true though --log is not among the
    // arguments.
    QTest::newRow("a device, a log file")
        << Args({"--log-file", "/tmp/x.log", "/dev/ttyUSB0"}) << -1 << false << "/dev/ttyUSB0"
        << "/tmp/x.log" << true << none;
    // --log takes no value and names no file, so logFile stays empty while log is true.
    QTest::newRow("--log in the window")
        << Args({"--log"}) << -1 << false << none << none << true << none;
    // -platform takes its value from the next argument, -style carries it after the equals sign
    // and -reverse has none. Were offscreen not taken as the value of -platform, it would count as
    // a second port beside 7 and the line would be refused.
    QTest::newRow("Qt's options are left to Qt")
        << Args({"-platform", "offscreen", "-style=fusion", "-reverse", "7"}) << -1 << false << "7"
        << none << false << none;
    // After -- an argument is a port whatever it looks like, so --help prints nothing here and the
    // monitor starts.
    QTest::newRow("after --, a port")
        << Args({"--", "--help"}) << -1 << false << "--help" << none << false << none;
    // The search for --headless has to stop at -- too: the face stays the window.
    QTest::newRow("after --, --headless is a port")
        << Args({"--", "--headless"}) << -1 << false << "--headless" << none << false << none;
    QTest::newRow("headless") << Args({"--headless", "--log", "/dev/ttyUSB1"}) << -1 << true
                              << "/dev/ttyUSB1" << none << true << none;
    // --headless counts wherever it stands before a --, here after the port.
    QTest::newRow("headless, a log file")
        << Args({"/dev/ttyUSB1", "--headless", "--log-file", "r.log"}) << -1 << true
        << "/dev/ttyUSB1"
        << "r.log" << true << none;

    // Help ends the run even when a port is given. The brackets around PORT say that the window
    // can do without one; the headless usage below has none.
    QTest::newRow("--help") << Args({"7", "--help"}) << 0 << false << none << none << false
                            << "Usage: veltora [options] [PORT]";
    QTest::newRow("-h") << Args({"-h"}) << 0 << false << none << none << false
                        << "--log-file <PATH>";
    // The one row that may show Qt's options; parses() exempts --help-all from its check against
    // them.
    QTest::newRow("--help-all lists Qt's options")
        << Args({"--help-all"}) << 0 << false << none << none << false << "platform <name>";
    QTest::newRow("--version") << Args({"--version"}) << 0 << false << none << none << false
                               << "veltora ";
    // --headless changes the name in the usage text to that of the program which does the work.
    QTest::newRow("headless --help names the program")
        << Args({"--headless", "--help"}) << 0 << true << none << none << false
        << "Usage: veltora-headless [options] PORT";
    QTest::newRow("headless --version") << Args({"--headless", "--version"}) << 0 << true << none
                                        << none << false << "veltora-headless ";

    QTest::newRow("unknown option")
        << Args({"--bogus"}) << 2 << false << none << none << false << "Unknown option 'bogus'";
    // The whole line has to be looked at before help is answered: --help stands first here, yet
    // the status is 2 and the complaint goes to standard error.
    QTest::newRow("a bad option wins over --help")
        << Args({"--help", "--bogus"}) << 2 << false << none << none << false
        << "Unknown option 'bogus'";
    // The check looks for the option's name and leaves the rest of the wording open.
    QTest::newRow("--log-file without its value")
        << Args({"--log-file"}) << 2 << false << none << none << false << "log-file";
    QTest::newRow("two ports") << Args({"1", "2"}) << 2 << false << none << none << false
                               << "only one PORT";
    // The window starts without a port, as the first row shows; the headless face has to be given
    // one.
    QTest::newRow("headless without a port")
        << Args({"--headless"}) << 2 << true << none << none << false << "no PORT given";
    // The same option is accepted for the window above, so the refusal depends on the face and not
    // on the spelling.
    QTest::newRow("headless, a window system option")
        << Args({"--headless", "-platform", "offscreen", "7"}) << 2 << true << none << none << false
        << "-platform is an option of the window";
    // The expected text runs across the line break, which pins both the end of the sentence and
    // the program named in the pointer to the help.
    QTest::newRow("headless, -display")
        << Args({"--headless", "-display", ":0", "7"}) << 2 << true << none << none << false
        << "-display is an option of the window; veltora-headless has none.\n"
           "Try 'veltora-headless --help'";
    QTest::newRow("headless, a bad option wins over --help")
        << Args({"--headless", "--help", "--bogus"}) << 2 << true << none << none << false
        << "Unknown option 'bogus'";
}

// A result either starts the monitor, with exit unset and the options in line, or ends, with a
// status and a text in exit. A status below zero in the row picks the first kind.
void CommandLineTest::parses() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(bool, headless);
    QFETCH(QString, port);
    QFETCH(QString, logFile);
    QFETCH(bool, log);
    QFETCH(QString, says);
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    // The face is checked before the two kinds part, as it has to be right for a refused line too:
    // it decides which program the complaint speaks for.
    QCOMPARE(parsed.line.face, headless ? Face::Headless : Face::Window);
    if (status < 0) {
        // exit holds nothing when this check passes, so the message looks into it only when it is
        // set.
        QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
        QCOMPARE(parsed.line.session.port, port);
        QCOMPARE(parsed.line.session.logFile, logFile);
        QCOMPARE(parsed.line.session.log, log);
        return;
    }
    // A failed QVERIFY returns from the function, so exit is sure to be set where it is read
    // below.
    QVERIFY(parsed.exit);
    QCOMPARE(parsed.exit->status, status);
    // Help and the version go to standard output, complaints to standard error.
    const QString& text = status == 0 ? parsed.exit->out : parsed.exit->err;
    QVERIFY2(text.contains(says), qPrintable(text));
    // The stream not meant for the text has to stay empty, so that a script reading standard
    // output never finds a complaint there.
    QVERIFY((status == 0 ? parsed.exit->err : parsed.exit->out).isEmpty());
    // A complaint is a sentence: a full stop before the pointer to the help.
    if (status != 0) QVERIFY2(text.contains(QStringLiteral(".\nTry 'veltora")), qPrintable(text));
    // Qt's own options only in the window's long help; Qt's stock phrases nowhere.
    if (!arguments.contains(QStringLiteral("--help-all"))) {
        QVERIFY2(!text.contains(QStringLiteral("-platform <")), qPrintable(text));
    }
    // The descriptions that QCommandLineParser gives its built-in help and version options begin
    // with this word, so finding it would mean they were not replaced.
    QVERIFY2(!text.contains(QStringLiteral("Displays")), qPrintable(text));
}

// The rows leave out the port, which the test appends, because the headless face refuses to start
// without one.
void CommandLineTest::optionsMeanTheSameInBothFaces_data() {
    QTest::addColumn<QStringList>("options");
    QTest::newRow("log") << QStringList{"--log"};
    QTest::newRow("log file") << QStringList{"--log-file", "/tmp/r.log"};
    QTest::newRow("baud") << QStringList{"--baud", "9600"};
    QTest::newRow("capture") << QStringList{"--capture", "c.scn", "--capture-max", "2M"};
    // The test's own executable serves as a file that surely exists; a --names file that cannot be
    // read would end the command line.
    QTest::newRow("names") << QStringList{"--names", QCoreApplication::applicationFilePath()};
    // User, host, port and topic are each given, so the comparison covers fields that would differ
    // if one face dropped a part of the address.
    QTest::newRow("mqtt") << QStringList{"--mqtt", "mqtt://ann@broker.site:1999", "--mqtt-topic",
                                         "site/door"};
}

// The same options go in by three routes: the window, the window's program with --headless, and
// the headless program itself. The test compares the results with each other, not with fixed
// values, so a mistake made alike on all routes has to be caught by the tests of the single
// options.
void CommandLineTest::optionsMeanTheSameInBothFaces() {
    QFETCH(QStringList, options);
    const QStringList common = options + QStringList{QStringLiteral("/dev/ttyUSB3")};
    const ParsedCommandLine window = ParseCommandLine(QStringList{"veltora"} + common);
    const ParsedCommandLine headless =
        ParseCommandLine(QStringList{"veltora", "--headless"} + common);
    // veltora --headless runs veltora-headless with the other arguments.
    const ParsedCommandLine program =
        ParseCommandLine(QStringList{"veltora-headless"} + common, Face::Headless);
    // The options are compared only once none of the three has ended; a refused line has no
    // settings worth comparing.
    QVERIFY(!window.exit && !headless.exit && !program.exit);
    QCOMPARE(program.line.face, Face::Headless);
    const veltora::SessionOptions& a = window.line.session;
    // Both headless results are held against the window's, which makes the three equal. Pointers
    // are listed because an initializer list would copy the options themselves. A new session
    // option needs its own line in this loop, or a difference in it goes unnoticed.
    for (const veltora::SessionOptions* other : {&headless.line.session, &program.line.session}) {
        const veltora::SessionOptions& b = *other;
        QCOMPARE(a.port, b.port);
        QCOMPARE(a.log, b.log);
        QCOMPARE(a.logFile, b.logFile);
        QCOMPARE(a.baud, b.baud);
        QCOMPARE(a.capture.file, b.capture.file);
        QCOMPARE(a.capture.maxBytes, b.capture.maxBytes);
        QCOMPARE(a.names.file, b.names.file);
        QCOMPARE(a.names.required, b.names.required);
        // Whether there is a broker at all is compared first. A mismatch returns here, so in the
        // block below b.mqtt is set whenever a.mqtt is.
        QCOMPARE(a.mqtt.has_value(), b.mqtt.has_value());
        if (a.mqtt) {
            QCOMPARE(a.mqtt->broker.host, b.mqtt->broker.host);
            QCOMPARE(a.mqtt->broker.port, b.mqtt->broker.port);
            QCOMPARE(a.mqtt->broker.user, b.mqtt->broker.user);
            QCOMPARE(a.mqtt->topicPrefix, b.mqtt->topicPrefix);
        }
    }
}

// Rows with a complaint are checked for status and text alone; their file and maxBytes are
// fillers.
void CommandLineTest::capture_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<qulonglong>("maxBytes");
    QTest::addColumn<QString>("complaint");  // empty: the monitor starts
    // The limit expected when --capture-max is not given, taken from the constant so that the rows
    // follow a change of the default.
    const qulonglong gib = veltora::kDefaultCaptureMaxBytes;
    QTest::newRow("none") << QStringList{} << QString() << gib << QString();
    QTest::newRow("a file") << QStringList{"--capture", "s.scn", "7"} << "s.scn" << gib
                            << QString();
    // Covers both ways of giving a value, after an equals sign and as the next argument. M counts
    // in powers of two: 64M is 64 * 2^20 = 67108864 bytes.
    QTest::newRow("a limit") << QStringList{"--capture=s.scn", "--capture-max", "64M"} << "s.scn"
                             << (64ull << 20) << QString();
    // A limit without a file is no mistake: it is kept while capture.file stays empty. 2G is 2 *
    // 2^30 = 2147483648 bytes.
    QTest::newRow("a limit alone, for the menu")
        << QStringList{"--capture-max", "2G"} << QString() << (2ull << 30) << QString();
    // Sizes are whole numbers with a unit; a fraction is refused rather than rounded, and the
    // complaint quotes what was typed.
    QTest::newRow("a fraction") << QStringList{"--capture-max", "1.5G"} << QString() << gib
                                << "--capture-max needs a size such as 64M or 1G, not \"1.5G\"";
    // Zero is refused; it does not mean a capture without a limit.
    QTest::newRow("zero") << QStringList{"--capture-max", "0"} << QString() << gib
                          << "--capture-max needs a size";
    // An empty value is still a value, so this complaint is worded differently from the next
    // row's, where the value is missing altogether.
    QTest::newRow("an empty file name")
        << QStringList{"--capture", ""} << QString() << gib << "--capture needs a file name";
    QTest::newRow("no file name") << QStringList{"--capture"} << QString() << gib << "capture";
}

void CommandLineTest::capture() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(qulonglong, maxBytes);
    QFETCH(QString, complaint);
    const veltora::ParsedCommandLine parsed =
        veltora::ParseCommandLine(QStringList{"veltora"} + arguments);
    // The row's complaint decides which outcome is expected, so a new row that should be refused
    // must not leave it empty.
    if (!complaint.isEmpty()) {
        QVERIFY(parsed.exit);
        QCOMPARE(parsed.exit->status, 2);
        QVERIFY2(parsed.exit->err.contains(complaint), qPrintable(parsed.exit->err));
        return;
    }
    QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
    QCOMPARE(parsed.line.session.capture.file, file);
    // QCOMPARE wants the same type on both sides. The braces convert without allowing a narrowing,
    // so a type that might lose digits would not compile.
    QCOMPARE(qulonglong{parsed.line.session.capture.maxBytes}, maxBytes);
}

// The expected options are written as one line of text, in the format history() builds, so a row
// shows every setting at once, including those that must keep their defaults.
void CommandLineTest::history_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("complaint");  // empty: the monitor starts
    QTest::addColumn<QString>("expect");     // what the options read as, when it starts
    // With no option given the history is on, and both the file and the reader's name are left
    // empty by the parser. The limit 1073741824 is 2^30 bytes.
    QTest::newRow("the defaults")
        << QStringList{} << QString()
        << "on file= reader= away=30 missing=600 keep=14/400 max=1073741824";
    // Each value differs from its default, so an option that is ignored or stored in the wrong
    // field shows. 64M reads as 67108864.
    QTest::newRow("every option")
        << QStringList{"--history",           "h.sqlite", "--reader",           "gate/r1",
                       "--away-after",        "5",        "--missing-after",    "120",
                       "--keep-minutes-days", "2",        "--keep-visits-days", "30",
                       "--history-max",       "64M"}
        << QString() << "on file=h.sqlite reader=gate/r1 away=5 missing=120 keep=2/30 max=67108864";
    // Only the switch changes; the other settings keep their defaults.
    QTest::newRow("no history")
        << QStringList{"--no-history"} << QString()
        << "off file= reader= away=30 missing=600 keep=14/400 max=1073741824";
    // Neither option wins by standing last: the pair is refused.
    QTest::newRow("both") << QStringList{"--history", "h.sqlite", "--no-history"}
                          << "--history and --no-history contradict each other" << QString();
    // The path is looked at while the command line is parsed, so a wrong one ends the program
    // before any monitoring starts.
    QTest::newRow("a folder") << QStringList{"--history", "/tmp"}
                              << "--history /tmp: is a folder, not a file" << QString();
    // A device is neither a folder nor a regular file, hence a wording of its own.
    QTest::newRow("a device") << QStringList{"--history", "/dev/null"}
                              << "--history /dev/null: is not a regular file" << QString();
    // The range starts at 1, so 0 does not switch the away time off.
    QTest::newRow("no away time")
        << QStringList{"--away-after", "0"}
        << "--away-after needs a whole number of seconds from 1 to 86400, not \"0\"" << QString();
    QTest::newRow("a fraction of a day")
        << QStringList{"--keep-minutes-days", "1.5"}
        << "--keep-minutes-days needs a whole number of days" << QString();
    QTest::newRow("a bad size") << QStringList{"--history-max", "lots"}
                                << "--history-max needs a size such as 64M or 1G, not \"lots\""
                                << QString();
    // The value is a single blank, not an empty string: a name made of blanks counts as no name.
    QTest::newRow("an empty reader")
        << QStringList{"--reader", " "} << "--reader needs a name" << QString();
}

void CommandLineTest::history() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    QFETCH(QString, expect);
    for (const veltora::Face face : {veltora::Face::Window, veltora::Face::Headless}) {
        // The port is appended for the headless face, which would otherwise be refused for lacking
        // one and hide the complaint under test.
        const veltora::ParsedCommandLine parsed =
            veltora::ParseCommandLine(QStringList{"veltora"} + arguments + QStringList{"7"}, face);
        if (!complaint.isEmpty()) {
            QVERIFY(parsed.exit);
            QCOMPARE(parsed.exit->status, 2);
            QVERIFY2(parsed.exit->err.contains(complaint), qPrintable(parsed.exit->err));
            // Going on instead of returning lets the headless face be checked too after the
            // window's refusal.
            continue;
        }
        QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
        const veltora::HistoryOptions& h = parsed.line.session.history;
        // The call with three strings fills %1 to %3 together; each later call fills the lowest
        // number left. The calls therefore have to keep the order of the numbers, or the values
        // would change places.
        QCOMPARE(QStringLiteral("%1 file=%2 reader=%3 away=%4 missing=%5 keep=%6/%7 max=%8")
                     .arg(h.on ? "on" : "off", h.file, h.reader)
                     .arg(h.awayAfterSeconds)
                     .arg(h.missingAfterSeconds)
                     .arg(h.keepMinutesDays)
                     .arg(h.keepVisitsDays)
                     .arg(qulonglong{h.maxBytes}),
                 expect);
    }
    // --events is the headless face's alone.
    const auto window = veltora::ParseCommandLine({"veltora", "--events"}, veltora::Face::Window);
    // No port is needed here, as the window starts without one, so the complaint can only be about
    // --events. The && keeps err from being read when exit is unset.
    QVERIFY(window.exit &&
            window.exit->err.contains("--events is an option of veltora --headless"));
    const auto headless =
        veltora::ParseCommandLine({"veltora", "--events", "7"}, veltora::Face::Headless);
    QVERIFY(!headless.exit && headless.line.events);
}

void CommandLineTest::names_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("complaint");  // empty: the monitor starts
    // The usual place follows XDG_CONFIG_HOME, which init() sets for every case.
    QTest::newRow("the usual file")
        << QStringList{} << "/config/home/veltora/tags.csv" << false << QString();
    const QString self = QCoreApplication::applicationFilePath();
    // A file named on the command line is marked as required, unlike the usual one.
    QTest::newRow("a file") << QStringList{"--names", self} << self << true << QString();
    // The end of the complaint is the system's own English text for a missing file.
    QTest::newRow("a missing file")
        << QStringList{"--names", "/nonexistent/tags.csv"} << QString() << false
        << "cannot read /nonexistent/tags.csv: No such file or directory";
    QTest::newRow("a folder") << QStringList{"--names=/tmp"} << QString() << false
                              << "/tmp is a folder, not a regular file";
    QTest::newRow("an empty file name")
        << QStringList{"--names", ""} << QString() << false << "--names needs a file name";
}

void CommandLineTest::names() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(bool, required);
    QFETCH(QString, complaint);
    // The variable is changed around the one parse that reads it. The saved value goes back before
    // the checks, as a failing check returns from the function and would leave the test's folder
    // set for later cases.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/config/home");
    const veltora::ParsedCommandLine parsed =
        veltora::ParseCommandLine(QStringList{"veltora"} + arguments);
    qputenv("XDG_CONFIG_HOME", saved);
    if (!complaint.isEmpty()) {
        QVERIFY(parsed.exit);
        QCOMPARE(parsed.exit->status, 2);
        QVERIFY2(parsed.exit->err.contains(complaint), qPrintable(parsed.exit->err));
        return;
    }
    QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
    QCOMPARE(parsed.line.session.names.file, file);
    QCOMPARE(parsed.line.session.names.required, required);
}

// A baud of 0 marks a row to be refused; it is no accepted rate itself, so it cannot be mistaken
// for a result. Rates have to match an entry of the list exactly.
void CommandLineTest::baud_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("baud");  // 0: refused
    QTest::addColumn<QString>("complaint");
    // The start of the complaint's list, shared by the rows; baud() checks the end of the list
    // separately.
    const QString notStandard = QStringLiteral("is not a standard rate; the rates are 50, 75, ");
    QTest::newRow("default") << QStringList{} << qint64{115200} << QString();
    QTest::newRow("9600") << QStringList{"--baud", "9600"} << qint64{9600} << QString();
    QTest::newRow("the lowest") << QStringList{"--baud=50"} << qint64{50} << QString();
    QTest::newRow("the highest") << QStringList{"--baud", "4000000"} << qint64{4000000}
                                 << QString();
    // 14400 lies inside the accepted range but is not in the list. It is refused, not moved to a
    // neighbour such as 9600.
    QTest::newRow("between two rates")
        << QStringList{"--baud", "14400"} << qint64{0} << "--baud 14400 " + notStandard;
    // One above the highest rate, so the upper end is tested from both sides together with the row
    // before the last.
    QTest::newRow("above the highest")
        << QStringList{"--baud", "4000001"} << qint64{0} << notStandard;
    // 0 is the terminal's hang-up, not a speed.
    QTest::newRow("zero") << QStringList{"--baud", "0"} << qint64{0} << notStandard;
    // Written with an equals sign, the minus stays part of the value and cannot look like the
    // start of another option.
    QTest::newRow("negative") << QStringList{"--baud=-9600"} << qint64{0} << notStandard;
    QTest::newRow("a fraction") << QStringList{"--baud", "9600.5"} << qint64{0} << notStandard;
    QTest::newRow("a word") << QStringList{"--baud", "fast"} << qint64{0}
                            << "--baud fast " + notStandard;
    QTest::newRow("empty") << QStringList{"--baud="} << qint64{0} << notStandard;
    QTest::newRow("no value") << QStringList{"--baud"} << qint64{0} << "baud";
    // As with unknown options, a value that is refused outweighs a request for help.
    QTest::newRow("a bad rate wins over --help")
        << QStringList{"--help", "--baud", "1"} << qint64{0} << notStandard;
}

void CommandLineTest::baud() {
    QFETCH(QStringList, arguments);
    QFETCH(qint64, baud);
    QFETCH(QString, complaint);
    const QStringList common = arguments + QStringList{QStringLiteral("/dev/ttyUSB3")};
    // Each row is parsed for both faces. The list of results lives until the loop ends, so the
    // reference stays valid.
    for (const ParsedCommandLine& parsed :
         {ParseCommandLine(QStringList{"veltora"} + common),
          ParseCommandLine(QStringList{"veltora-headless"} + common, Face::Headless)}) {
        if (baud == 0) {
            QVERIFY(parsed.exit);
            QCOMPARE(parsed.exit->status, veltora::kUsageExit);
            QVERIFY2(parsed.exit->err.contains(complaint), qPrintable(parsed.exit->err));
            // The whole list, ended as a sentence.
            if (complaint.contains(QStringLiteral("rates"))) {
                // Rows that expect the list of rates also pin its last entries, the full stop and
                // the line break, so a list cut short fails.
                QVERIFY2(parsed.exit->err.contains(QStringLiteral(", 3500000, 4000000.\n")),
                         qPrintable(parsed.exit->err));
            }
            continue;
        }
        QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
        QCOMPARE(qint64{parsed.line.session.baud}, baud);
    }
}

// Here 0 stands for an option not given and -1 for a refusal. The rows carry --headless
// themselves, which leaves the last one free to try the window.
void CommandLineTest::statusEvery_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("seconds");  // 0: the face's own pace; -1: refused
    QTest::addColumn<QString>("complaint");
    const QString range =
        QStringLiteral("--status-every needs a whole number of seconds from 1 to 86400");
    const QStringList headless{QStringLiteral("--headless")};
    QTest::newRow("not given") << headless << 0 << QString();
    QTest::newRow("a minute") << headless + QStringList{"--status-every", "60"} << 60 << QString();
    QTest::newRow("the fewest") << headless + QStringList{"--status-every=1"} << 1 << QString();
    // 86400 seconds are one day, the upper bound; 86401 two rows below is the first value past it.
    QTest::newRow("a day") << headless + QStringList{"--status-every", "86400"} << 86400
                           << QString();
    QTest::newRow("zero") << headless + QStringList{"--status-every", "0"} << -1 << range;
    QTest::newRow("over a day") << headless + QStringList{"--status-every", "86401"} << -1 << range;
    QTest::newRow("a fraction") << headless + QStringList{"--status-every", "0.5"} << -1
                                << range + QStringLiteral(", not \"0.5\"");
    QTest::newRow("negative") << headless + QStringList{"--status-every=-5"} << -1 << range;
    // The 5 is within the range, so it is the face that gets this line refused.
    QTest::newRow("the window has no status line")
        << QStringList{"--status-every", "5"} << -1
        << "--status-every is an option of veltora --headless";
}

void CommandLineTest::statusEvery() {
    QFETCH(QStringList, arguments);
    QFETCH(int, seconds);
    QFETCH(QString, complaint);
    const ParsedCommandLine parsed =
        ParseCommandLine(QStringList{"veltora"} + arguments + QStringList{"/dev/ttyUSB3"});
    if (seconds < 0) {
        QVERIFY(parsed.exit);
        QCOMPARE(parsed.exit->status, veltora::kUsageExit);
        QVERIFY2(parsed.exit->err.contains(complaint), qPrintable(parsed.exit->err));
        return;
    }
    QVERIFY2(!parsed.exit, parsed.exit ? qPrintable(parsed.exit->err) : "");
    // An option not given has no value, which value_or turns into the row's 0. That is
    // unambiguous, as a 0 typed by the user is refused.
    QCOMPARE(parsed.line.statusEvery.value_or(0), seconds);
    // Listed where it means something only.
    const QString headlessHelp = ParseCommandLine(Args({"--headless", "--help"})).exit->out;
    // The long help is used for the window because it also lists what the short one leaves to Qt.
    const QString windowHelp = ParseCommandLine(Args({"--help-all"})).exit->out;
    QVERIFY(headlessHelp.contains(QStringLiteral("--status-every <SECONDS>")));
    QVERIFY(!windowHelp.contains(QStringLiteral("--status-every")));
}

// The application object is created before the data functions run, which call
// applicationFilePath() and need it.
QTEST_MAIN(CommandLineTest)
#include "command_line_test.moc"
