// The monitor session driven by hand: what it publishes after each tick, what a failed
// open leaves untouched, retrying, and the outlets it keeps only when asked.

#include "session/monitor_session.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "mqtt/mqtt_outlet.h"
#include "serial/tty_link.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/session_files.h"
#include "tests/support/test_support.h"

using veltora::LogPlace;
using veltora::MonitorSession;
using veltora::SessionOptions;
using veltora::testing::FakeClock;
using veltora::testing::FakePortLink;

// The spies store signal arguments as QVariant, so both types must be known to the metatype system
// before `value<>()` can unpack them below.
Q_DECLARE_METATYPE(veltora::ReceiveFigures)
Q_DECLARE_METATYPE(veltora::TagSummary)

namespace {

// A session on the fake link; `link` is left pointing at it.
std::unique_ptr<MonitorSession> OnFake(FakeClock& clock, FakePortLink*& link,
                                       SessionOptions options = {}) {
    // The session takes ownership of the link, so the raw pointer has to be taken before the move.
    // It is good only for as long as the session keeps that link.
    auto owned = std::make_unique<FakePortLink>();
    link = owned.get();
    return std::make_unique<MonitorSession>(clock, std::move(owned), LogPlace{}, options);
}

// Options that publish to a broker nobody runs, and arm a capture in `dir`.
SessionOptions PublishingAndCapturing(const QTemporaryDir& dir) {
    SessionOptions options;
    veltora::MqttSettings mqtt;
    mqtt.broker.host = QStringLiteral("127.0.0.1");
    mqtt.broker.port = 1;
    options.mqtt = mqtt;
    // Naming the file only arms the capture. The failed-open test relies on nothing being written
    // under this name until a port opens.
    options.capture.file = dir.filePath(QStringLiteral("session.scn"));
    return options;
}

}  // namespace

// Each private slot is run by Qt Test as a test of its own and builds its own clock, link and
// session, so no state passes between them. Most call the tick methods directly, which makes the
// number of ticks exact; only the retry test waits for real time to pass.
class MonitorSessionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Runtime registration, done once before the first test, lets QSignalSpy record arguments
        // of these types.
        qRegisterMetaType<veltora::ReceiveFigures>();
        qRegisterMetaType<veltora::TagSummary>();
    }
    void publishesFiguresAndTheStructuredSummary();
    void failedOpenStartsNothing_data();
    void failedOpenStartsNothing();
    void retryingSaysEachNewFailureOnce();
    void keepsTheTagHistoryOnlyWhenAsked();
    void captureStartedWhileTheReaderIsAwaySaysSo();
    void readsTheNamesAgainAtATagTickWhenTheyChange();
};

void MonitorSessionTest::publishesFiguresAndTheStructuredSummary() {
    // The session is handed the clock by reference, so the clock is declared first and thereby
    // destroyed last.
    FakeClock clock;
    FakePortLink* link = nullptr;
    const auto session = OnFake(clock, link);
    QSignalSpy received(session.get(), &MonitorSession::received);
    QSignalSpy summaries(session.get(), &MonitorSession::tagsChecked);
    QSignalSpy tagTicks(session.get(), &MonitorSession::tagTickDone);

    QCOMPARE(session->Open(QStringLiteral("/dev/ttyUSB0")), QString());
    QCOMPARE(session->Device(), QStringLiteral("/dev/ttyUSB0"));
    // No tag yet: a tag tick runs but has no summary.
    session->CheckTags();
    QCOMPARE(summaries.size(), 0);
    QCOMPARE(tagTicks.size(), 1);

    // Four pieces of input with different fates: tags 12 and 9 are accepted (packets 2), tag 7 has
    // "x" where a number belongs (errors 1), and the closing "RX: 3" has no line end. Its five
    // characters match the data figure of 5.
    link->Receive("RX: 12,345,3,0\n\rRX: 7,1,x,0\n\rRX: 9,2,-4,1\n\rRX: 3");
    session->CheckBuffer();
    QCOMPARE(received.size(), 1);
    // The first `front()` picks the first emission, the second its first argument.
    const auto figures = received.front().front().value<veltora::ReceiveFigures>();
    QCOMPARE(figures.packets, 2.0);
    QCOMPARE(figures.errors, std::int64_t{1});
    QCOMPARE(figures.data, std::int64_t{5});
    QCOMPARE(figures.status, std::optional<std::string>("Packets: 2\r\nData: 5\r\nErrors: 1"));

    clock.Advance(500);
    session->CheckTags();
    QCOMPARE(summaries.size(), 1);
    const auto summary = summaries.front().front().value<veltora::TagSummary>();
    QCOMPARE(summary.found, std::int64_t{2});
    // Tag 7 is absent because its only report was rejected. Both figures of an entry are equal
    // here since each tag was heard once: 12 with strength 3, 9 with -4.
    QCOMPARE(summary.active, (std::vector<veltora::ActiveTag>{{12, 3, 3}, {9, -4, -4}}));
    QCOMPARE(summary.text, std::string("Tags Found: 2\r\nActive Tags: 2\r\n--------------------\r\n"
                                       "12 (3 / 3)\r\n9 (-4 / -4)\r\n"));
    QCOMPARE(session->LastSummary(), std::optional<veltora::TagSummary>(summary));

    // A receive tick without input publishes the figures but no new Data text.
    session->CheckBuffer();
    QCOMPARE(received.size(), 2);
    QVERIFY(!received.back().front().value<veltora::ReceiveFigures>().status);
}

// Qt Test pairs this with the test by the `_data` suffix and runs the test once for each row.
void MonitorSessionTest::failedOpenStartsNothing_data() {
    QTest::addColumn<bool>("real");
    QTest::newRow("fake link") << false;
    QTest::newRow("serial link") << true;
}

void MonitorSessionTest::failedOpenStartsNothing() {
    QFETCH(bool, real);
    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<veltora::PortLink> owned;
    // Nothing creates this path in the fresh folder, so the serial link has no device to open. The
    // fake fails through its preset message instead, whatever the path.
    QString port = dir.filePath(QStringLiteral("no-such-reader"));
    if (real) {
        owned = std::make_unique<veltora::TtyLink>();
    } else {
        auto fake = std::make_unique<FakePortLink>();
        fake->FailOpenWith(QStringLiteral("Cannot open it."));
        owned = std::move(fake);
    }
    MonitorSession session(clock, std::move(owned), LogPlace{}, PublishingAndCapturing(dir));
    QSignalSpy opened(&session, &MonitorSession::opened);
    // `Open` returns the failure's text, and an empty string means success.
    QVERIFY(!session.Open(port).isEmpty());
    // The once-a-second step is run by hand as well, to show that it does not start the broker or
    // the capture behind a failed open.
    session.EverySecond();
    // A failed open names no device, so nothing starts as if the port were read: not the
    // broker (whose topic names the device), not the capture, not the ticks.
    QVERIFY2(session.Device().isEmpty(), qPrintable(session.Device()));
    QVERIFY(!session.IsOpen());
    QVERIFY(!session.Reading());
    QCOMPARE(opened.size(), 0);
    QVERIFY(!session.Mqtt()->IsStarted());
    QCOMPARE(session.Mqtt()->StateWord(), QStringLiteral("off"));
    QVERIFY(session.Capture().Waiting());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("session.scn"))));
    // The timers are looked up by object name, so renaming one in the session means changing the
    // name here too.
    QVERIFY(!session.findChild<QTimer*>(QStringLiteral("tmrCheckBuffer"))->isActive());
    QVERIFY(!session.findChild<QTimer*>(QStringLiteral("tmrCheckTags"))->isActive());
}

void MonitorSessionTest::retryingSaysEachNewFailureOnce() {
    FakeClock clock;
    FakePortLink* link = nullptr;
    SessionOptions options;
    // `OpenRetrying` takes no port, so it comes from the options; the `opened` signal must carry
    // the same name.
    options.port = QStringLiteral("/dev/ttyUSB2");
    const auto session = OnFake(clock, link, options);
    QSignalSpy failures(session.get(), &MonitorSession::openFailed);
    QSignalSpy opened(session.get(), &MonitorSession::opened);
    link->FailOpenWith(QStringLiteral("no such device"));
    // The first try happens inside this call: its failure is already counted on the next line,
    // before any event loop has run.
    session->OpenRetrying();
    QCOMPARE(failures.size(), 1);
    // Tried again every second; the same failure is not said again.
    QTRY_VERIFY_WITH_TIMEOUT(link->Opens() >= 3, 5000);
    QCOMPARE(failures.size(), 1);
    // A different text makes the failure news again, so the count goes from 1 to 2.
    link->FailOpenWith(QStringLiteral("permission denied"));
    QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 2, 5000);
    QCOMPARE(failures.back().front().toString(), QStringLiteral("permission denied"));
    // An empty text lets the fake's next open succeed.
    link->FailOpenWith(QString());
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
    QCOMPARE(opened.front().front().toString(), QStringLiteral("/dev/ttyUSB2"));
    const int opens = link->Opens();
    // Longer than the one-second retry interval, so a retry still running would raise the count of
    // opens.
    QTest::qWait(1200);
    QCOMPARE(link->Opens(), opens);  // no more tries once open
    QVERIFY(session->Reading());
    // After this the session holds no link, so `link` must not be used any more.
    session->Stop();
    QVERIFY(session->Link() == nullptr);
    QVERIFY(session->Device().isEmpty());
}

void MonitorSessionTest::keepsTheTagHistoryOnlyWhenAsked() {
    FakeClock clock;
    FakePortLink* without = nullptr;
    FakePortLink* with = nullptr;
    const auto plain = OnFake(clock, without);
    const auto keeping = OnFake(clock, with);
    // Asked for before the port opens and any input arrives, so both reports fed below reach the
    // history.
    const veltora::TagHistory& history = keeping->KeepTagHistory();
    QCOMPARE(&keeping->KeepTagHistory(), &history);  // one history, however often asked
    for (auto* s : {plain.get(), keeping.get()}) QCOMPARE(s->Open(QStringLiteral("1")), QString());
    without->Receive("RX: 5,1,2,0\n\r");
    with->Receive("RX: 5,1,2,0\n\rRX: 6,1,4,0\n\r");
    plain->CheckBuffer();
    keeping->CheckBuffer();
    // The plain session has taken a report too, yet has no history, because nobody asked for one.
    QVERIFY(plain->History() == nullptr);
    QCOMPARE(history.TagCount(), std::size_t{2});
    QCOMPARE(history.Samples(), std::size_t{2});
}

void MonitorSessionTest::captureStartedWhileTheReaderIsAwaySaysSo() {
    QTemporaryDir dir;
    FakeClock clock;
    FakePortLink* link = nullptr;
    const auto session = OnFake(clock, link);
    QCOMPARE(session->Open(QStringLiteral("/dev/ttyUSB1")), QString());
    // The reader must be gone before the capture starts; the loss then has to be written from the
    // session's state at the start.
    link->Unplug(QStringLiteral("pulled out"));
    const QString path = dir.filePath(QStringLiteral("late.scn"));
    QCOMPARE(session->Capture().Start(path, false), QString());
    clock.Advance(100);
    session->CheckBuffer();
    link->PlugIn();
    session->Stop();  // the link goes, and the capture ends with it
    const QByteArray capture = QByteArray::fromStdString(veltora::testing::Slurp(path));
    // A replay shows the reader gone from the start, back when it came back.
    QVERIFY2(capture.contains("\n# lost pulled out\n"), capture.constData());
    // This also proves that "# back" is present: a missing text gives index -1, which the position
    // of "# lost", found just above, can't be less than.
    QVERIFY2(capture.indexOf("# lost") < capture.indexOf("# back"), capture.constData());
}

void MonitorSessionTest::readsTheNamesAgainAtATagTickWhenTheyChange() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("tags.csv"));
    const auto write = [&](const char* text) {
        // A new file renamed into place, as editors save.
        QFile next(file + QStringLiteral(".new"));
        QVERIFY(next.open(QIODevice::WriteOnly));
        next.write(text);
        next.close();
        // `QFile::rename` does not overwrite an existing file, so the old one has to go first. On
        // the first call there is none, and the result is not looked at.
        QFile::remove(file);
        QVERIFY(QFile::rename(next.fileName(), file));
    };
    // The second line has no comma and yields the one problem expected below; the good line before
    // it is still taken.
    write("12,door\nnot a line\n");
    SessionOptions options;
    options.names.file = file;
    options.names.required = true;
    FakeClock clock;
    FakePortLink* link = nullptr;
    const auto session = OnFake(clock, link, options);
    QCOMPARE(session->Names().Find(12), std::string_view("door"));  // from the start
    // The spies are attached after the constructor has read the file, so they can see that read's
    // problem only because it is held back until the first tag tick.
    QSignalSpy changed(session.get(), &MonitorSession::namesChanged);
    QSignalSpy problems(session.get(), &MonitorSession::namesProblems);

    QCOMPARE(session->Open(QStringLiteral("/dev/ttyUSB0")), QString());
    session->CheckTags();
    QCOMPARE(changed.size(), 0);
    QCOMPARE(problems.size(), 1);  // the first read's, said at the first tick
    QCOMPARE(problems.front().front().toStringList(),
             QStringList{file + QStringLiteral(": line 2: no comma between tag and name")});
    // The file is unchanged, so its old problem is not reported a second time.
    session->CheckTags();
    QCOMPARE(problems.size(), 1);

    write("12,back door\n9,window\n");
    session->CheckTags();
    QCOMPARE(changed.size(), 1);
    // The new file has no bad line, so the count stays at the one from the first read.
    QCOMPARE(problems.size(), 1);
    QCOMPARE(session->Names().Find(12), std::string_view("back door"));
    QCOMPARE(session->Names().Find(9), std::string_view("window"));
}

// No window system is needed, but the application object is: the retry test's timers depend on its
// event loop.
QTEST_GUILESS_MAIN(MonitorSessionTest)
#include "monitor_session_test.moc"
