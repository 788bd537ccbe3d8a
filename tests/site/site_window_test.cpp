// The site window on the offscreen platform, on a real broker: what a monitor publishes
// shows in its tables and its list of moves.

#include "sitewindow/site_window.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include "intake/clock.h"
#include "site/site_face.h"
#include "tests/support/test_broker.h"

using veltora::testing::Publish;

namespace {

// Reads the text from the view's model, not from what is painted. An invalid index gives empty
// text, so a cell can be polled before its row exists.
QString Cell(QTableView* view, int row, int column) {
    return view->model()->index(row, column).data().toString();
}

}  // namespace

// Each slot is run as a test of its own, with its own folder, broker and window, so neither
// depends on the other having run.
class SiteWindowTest : public QObject {
    Q_OBJECT
private slots:
    void drawsReadersTagsAndMoves();
    void saysAHistoryItCannotKeep();
};

void SiteWindowTest::drawsReadersTagsAndMoves() {
    QTemporaryDir dir;
    veltora::testing::TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    veltora::SiteOptions options;
    options.broker.broker.host = QStringLiteral("127.0.0.1");
    options.broker.broker.port = broker.Port();
    // With a window of 1 s and no hold, the second reader's heard can take the tag over without a
    // long wait.
    options.where.windowSeconds = 1;
    options.where.holdSeconds = 0;
    QFile names(dir.filePath("tags.csv"));
    QVERIFY(names.open(QIODevice::WriteOnly));
    names.write("12,front door\n");
    // Closing writes out the buffered text, so the names are on disk before the face is given the
    // file.
    names.close();
    options.namesFile = names.fileName();
    options.namesRequired = true;
    veltora::SystemClock clock;
    // The window takes ownership of the face. The clock is declared before it and so is destroyed
    // after it.
    veltora::SiteWindow window(std::make_unique<veltora::SiteFace>(options, clock));
    window.show();
    // Nothing is published until the face is up. The wait also runs the event loop while the
    // connection is made.
    QTRY_VERIFY_WITH_TIMEOUT(window.Face().IsUp(), 5000);
    QVERIFY(Publish(broker.Port(), "veltora/pc/hall/status",
                    R"({"v":1,"errors":2,"link":"reading","host":"pc","device":"/dev/ttyUSB0"})"));
    QVERIFY(Publish(broker.Port(), "veltora/pc/hall/state", "online"));
    // The order matters: hall's 3 reports place the tag first, then the other reader's 9 move it.
    // The other way round there would be no move from hall to expect.
    QVERIFY(Publish(broker.Port(), "veltora/pc/hall/heard",
                    R"({"v":1,"reader":"hall","tags":[{"tag":12,"reports":3,"strength":7}]})"));
    QVERIFY(Publish(broker.Port(), "veltora/pc/room/heard",
                    R"({"v":1,"reader":"room 3","tags":[{"tag":12,"reports":9,"strength":9}]})"));

    auto* readers = window.findChild<QTableView*>(QStringLiteral("tblReaders"));
    auto* tags = window.findChild<QTableView*>(QStringLiteral("tblTags"));
    auto* moves = window.findChild<QPlainTextEdit*>(QStringLiteral("txtMoves"));
    QVERIFY(readers && tags && moves);
    // Four messages make two rows, as hall's status, state and heard share one.
    QTRY_COMPARE_WITH_TIMEOUT(readers->model()->rowCount(), 2, 5000);
    QCOMPARE(Cell(readers, 0, 0), QStringLiteral("hall"));
    QCOMPARE(Cell(readers, 0, 1), QStringLiteral("pc"));
    QCOMPARE(Cell(readers, 0, 3), QStringLiteral("online"));
    QCOMPARE(Cell(readers, 0, 4), QStringLiteral("reading"));
    QCOMPARE(Cell(readers, 0, 6), QStringLiteral("2"));
    // The second reader shows under the name in its payload, "room 3", not the "room" of its
    // topic.
    QTRY_COMPARE_WITH_TIMEOUT(Cell(tags, 0, 2), QStringLiteral("room 3"), 5000);
    QCOMPARE(Cell(tags, 0, 0), QStringLiteral("12"));
    QCOMPARE(Cell(tags, 0, 1), QStringLiteral("front door"));
    QCOMPARE(Cell(tags, 0, 5), QStringLiteral("hall"));
    QTRY_VERIFY_WITH_TIMEOUT(
        moves->toPlainText().contains(QStringLiteral("tag 12 (front door): hall \u2192 room 3")),
        5000);
}

// A history file that is no history is refused and left as it was; the status strip says
// so and the site goes on.
void SiteWindowTest::saysAHistoryItCannotKeep() {
    QTemporaryDir dir;
    veltora::testing::TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    QFile foreign(dir.filePath("notes.sqlite"));
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    // An SQLite file begins with a fixed header string, which this text lacks.
    foreign.write("not a database, and a good deal longer than a header would be\n");
    foreign.close();
    veltora::SiteOptions options;
    options.broker.broker.host = QStringLiteral("127.0.0.1");
    options.broker.broker.port = broker.Port();
    options.history.on = true;
    options.history.file = foreign.fileName();
    veltora::SystemClock clock;
    veltora::SiteWindow window(std::make_unique<veltora::SiteFace>(options, clock));
    window.show();
    auto* history = window.findChild<QLabel*>(QStringLiteral("lblHistory"));
    QVERIFY(history);
    // Only the prefix is compared, leaving the reason after it free to vary.
    QTRY_VERIFY_WITH_TIMEOUT(history->text().startsWith(QStringLiteral("history off: ")), 5000);
    QVERIFY(window.Face().IsUp());
    // Had the file been truncated or replaced by a new database, its opening words would be gone.
    QVERIFY(foreign.open(QIODevice::ReadOnly));
    QVERIFY(foreign.readAll().startsWith("not a database"));
}

// Widgets need a QApplication, which this macro creates and QTEST_GUILESS_MAIN does not.
QTEST_MAIN(SiteWindowTest)
#include "site_window_test.moc"
