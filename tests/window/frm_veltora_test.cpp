// The window driven in process on a fake link and a fake clock: the loaded state, opening,
// the two ticks, logging on and off, the failures and the lost reader.

#include "window/frm_veltora.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tagview/tag_view.h"
#include "tagview/tag_viewer.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/test_support.h"
#include "tests/support/window_driver.h"
#include "window/pane_frame.h"
#include "window/raw_view.h"
#include "window/status_strip.h"
#include "window/summary_label.h"

using veltora::frmVeltora;
using veltora::PacketLog;
using veltora::TwipsRect;
using veltora::testing::FakeClock;
using veltora::testing::FakePortLink;
using veltora::testing::WindowDriver;

namespace {

const QString kOneTagSummary =
    QStringLiteral("Tags Found: 1\r\nActive Tags: 1\r\n--------------------\r\n12 (3 / 3)\r\n");

// One window with its fake link and clock; the window owns the link.
struct Monitor : WindowDriver {
    explicit Monitor(const QString& logPath = QString())
        : Monitor(veltora::LogPlaceAt(logPath.toStdString())) {}
    explicit Monitor(veltora::LogPlace place, veltora::SessionOptions options = {}) {
        auto link = std::make_unique<FakePortLink>();
        fake = link.get();
        window = veltora::testing::MakeWindow(std::move(link), clock, std::move(place), options);
    }
    void Open() const { QTest::mouseClick(Get<QPushButton>("cmdOpen"), Qt::LeftButton); }

    FakePortLink* fake = nullptr;
};

}  // namespace

class FrmVeltoraTest : public QObject {
    Q_OBJECT
private slots:
    void loadedState();
    void focusOrder();
    void openThenTicksFillThePanes();
    void dataPaneRepaintsOnlyWhereItsTextGoes();
    void timersDriveTheTicks();
    void typedPortGoesToTheLink();
    void failedOpenKeepsTheWindowLoaded();
    void logFollowsTheBoxWhileRunning();
    void logFailureIsReportedOnceAfterTheTick();
    void statusStripThroughOpenUnplugAndLog();
    void statusStripSegments();
    void statusStripShowsARefusedHistory();
    void stripReservesTheLinesTheOptionsShow_data();
    void stripReservesTheLinesTheOptionsShow();
    void loggingFromTheStart();
    void reportsNotAddedToAFullTableAreShown();
    void layoutScalesWithTheFont();
    void tagListScrollsOnlyWhenItOverflows();
    void closingEndsTheProgramAndReleasesThePort();
    void logPlaceIsMadeOrItsFailureShownOnce();
    void enterAndMnemonicsOpen();
    void ctrlQQuitsAndReleasesThePort();
    void ctrlWClosesTheWindowItIsPressedIn();
    void aLineNotUnderstoodIsSaidAndShownRaw();
    void theHintIsReadableWhole_data();
    void theHintIsReadableWhole();
    void focusRingFromTheStart();
    void keyboardFocusIsDrawnOnEveryControl_data();
    void keyboardFocusIsDrawnOnEveryControl();
    void portBoxCompletesWithDescribedDevices();
    void portEntriesOfferByIdLinksFirst();
    void scaleNeverOutgrowsTheScreen();
    void fitScale_data();
    void fitScale();
    void paneFrameDrawsAsAGroupBox();
    void summaryLabelMeasuresAsALabel_data();
    void summaryLabelMeasuresAsALabel();
    void summaryLabelMeasuresASummaryAsALabel();
    void summaryLabelLeavesAHeldTextAlone();
    void summaryLabelPaintsAsALabel_data();
    void summaryLabelPaintsAsALabel();
};

void FrmVeltoraTest::loadedState() {
    Monitor m;
    const frmVeltora& w = *m.window;
    QCOMPARE(w.objectName(), QStringLiteral("frmVeltora"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Veltora"));
    QCOMPARE(m.Get<QObject>("oCom"), static_cast<QObject*>(m.fake));

    QCOMPARE(m.Get<QLabel>("lblPort")->text(), QStringLiteral("Port:"));
    QVERIFY(m.Get<QLabel>("lblPort")->alignment() & Qt::AlignRight);
    QCOMPARE(m.Get<QLineEdit>("txtPort")->text(), QStringLiteral("1"));
    // Alt+O and Alt+L; the captions read as before.
    QCOMPARE(m.Get<QPushButton>("cmdOpen")->text(), QStringLiteral("&Open"));
    QCOMPARE(m.Get<QCheckBox>("chkLog")->text(), QStringLiteral("&Log Data"));
    QVERIFY(!m.Get<QCheckBox>("chkLog")->isChecked());
    QCOMPARE(m.Get<QGroupBox>("fraData")->title(), QStringLiteral("Data"));
    QCOMPARE(m.Get<QGroupBox>("fraTags")->title(), QStringLiteral("Tags"));
    QVERIFY(m.Get<QGroupBox>("fraData")->isAncestorOf(m.Get<QLabel>("lblData")));
    QVERIFY(m.Get<QGroupBox>("fraTags")->isAncestorOf(m.Get<QLabel>("lblTags")));
    QCOMPARE(m.Data(), QString());
    QCOMPARE(m.Tags(), QString());
    // Each pane's tool tip says what its figures count.
    const QString dataTip = m.Get<QWidget>("fraData")->toolTip();
    for (const char* says : {"Packets:", "Data:", "Errors:", "is not counted as an error"}) {
        QVERIFY2(dataTip.contains(QLatin1String(says)), says);
    }
    const QString tagsTip = m.Get<QWidget>("fraTags")->toolTip();
    for (const char* says :
         {"Tags Found:", "Active Tags:", "ID (current strength / average of the last ten samples)",
          "lowest heard since the tag last skipped a frame"}) {
        QVERIFY2(tagsTip.contains(QLatin1String(says)), says);
    }
    // Reader text is shown as it came, never read as markup.
    for (const char* name : {"lblPort", "lblData", "lblTags"}) {
        QCOMPARE(m.Get<QLabel>(name)->textFormat(), Qt::PlainText);
    }
    // Both panes show their frame's face behind the text (a scroll area fills its widget).
    QVERIFY(!m.Get<QLabel>("lblTags")->autoFillBackground());

    QCOMPARE(m.Get<QTimer>("tmrCheckBuffer")->interval(), 100);
    QCOMPARE(m.Get<QTimer>("tmrCheckTags")->interval(), 500);
    QVERIFY(m.IsLoaded());
    QCOMPARE(m.fake->Opens(), 0);
    QCOMPARE(m.fake->CommPort(), QStringLiteral("1"));

    // Fixed size, no minimize or maximize button, no taskbar button.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(w.windowFlags() & Qt::Tool);
    QVERIFY(!(w.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
}

void FrmVeltoraTest::focusOrder() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QCOMPARE(QApplication::focusWidget(), m.Get<QWidget>("cmdOpen"));
    // Tab goes round Open, the port box, the log box and the Tags button only.
    for (const char* next : {"txtPort", "chkLog", "cmdTags", "cmdOpen"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), m.Get<QWidget>(next));
    }
}

// A change of the Data pane's text repaints the label's contents rectangle: it holds the
// widest counts and what is shown, whole, and not the empty rest of the label.
void FrmVeltoraTest::dataPaneRepaintsOnlyWhereItsTextGoes() {
    Monitor m;
    m.window->show();
    m.Open();
    auto* data = m.Get<QLabel>("lblData");
    QLabel probe;
    probe.setFont(data->font());
    const auto fits = [&](const QString& text) {
        probe.setText(text);
        const QSize room = data->contentsRect().size();
        return probe.sizeHint().width() <= room.width() &&
               probe.sizeHint().height() <= room.height();
    };
    QVERIFY(fits(QStringLiteral("Packets: 4294967295\r\nData: 4294967295\r\nErrors: 2147483647")));
    for (int i = 0; i < 3; ++i) {
        m.fake->Receive("RX: 12,345,3,0\n\rRX: 99,1");
        m.window->CheckBuffer();
        QVERIFY2(fits(m.Data()), qPrintable(m.Data()));
    }
    QVERIFY(data->contentsRect().width() < data->width());
    QVERIFY(data->contentsRect().height() < data->height());
    QCOMPARE(data->contentsRect().topLeft(), data->rect().topLeft());
}

void FrmVeltoraTest::openThenTicksFillThePanes() {
    Monitor m;
    m.window->show();
    m.Open();
    QCOMPARE(m.fake->Opens(), 1);
    QCOMPARE(m.fake->DeviceName(), QStringLiteral("1"));
    QVERIFY(!m.Get<QPushButton>("cmdOpen")->isEnabled());
    QVERIFY(!m.Get<QLineEdit>("txtPort")->isEnabled());
    QVERIFY(m.Get<QCheckBox>("chkLog")->isEnabled());
    QVERIFY(m.Get<QTimer>("tmrCheckBuffer")->isActive());
    QVERIFY(m.Get<QTimer>("tmrCheckTags")->isActive());

    // Nothing received, no tag heard: both panes stay empty.
    m.window->CheckBuffer();
    m.window->CheckTags();
    QCOMPARE(m.Data(), QString());
    QCOMPARE(m.Tags(), QString());

    m.fake->Receive("RX: 12,345,3,0\n\r");
    m.window->CheckBuffer();
    // The status is published at the end of the tick, with its report counted.
    QCOMPARE(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"));
    QCOMPARE(m.Tags(), QString());  // the tag appears with the next tag tick
    m.window->CheckBuffer();        // no new bytes: the pane keeps its text
    QCOMPARE(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"));

    m.window->CheckTags();
    QCOMPARE(m.Tags(), kOneTagSummary);

    m.clock.Advance(3000);  // heard 3 s ago: still active
    m.window->CheckTags();
    QCOMPARE(m.Tags(), kOneTagSummary);
    m.clock.Advance(1000);  // 4 s: gone quiet, still counted as found
    m.window->CheckTags();
    QCOMPARE(m.Tags(),
             QStringLiteral("Tags Found: 1\r\nActive Tags: 0\r\n--------------------\r\n"));

    m.fake->Receive("RX: 12,346,4,0\n\rRX: 12,3");
    m.window->CheckBuffer();
    QCOMPARE(m.Data(), QStringLiteral("Packets: 2\r\nData: 8\r\nErrors: 0"));
}

void FrmVeltoraTest::timersDriveTheTicks() {
    Monitor m;
    m.window->show();
    m.Open();
    m.fake->Receive("RX: 12,345,3,0\n\r");
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m.Tags(), kOneTagSummary, 5000);
}

void FrmVeltoraTest::typedPortGoesToTheLink() {
    Monitor m;
    m.window->show();
    m.window->SetPortText(QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(m.Get<QLineEdit>("txtPort")->text(), QStringLiteral("/dev/ttyUSB0"));
    QVERIFY(m.IsLoaded());  // filling the box opens nothing

    auto* box = m.Get<QLineEdit>("txtPort");
    box->clear();
    QTest::keyClicks(box, QStringLiteral("/dev/ttyACM3"));
    m.Open();
    QCOMPARE(m.fake->CommPort(), QStringLiteral("/dev/ttyACM3"));
    QCOMPARE(m.fake->DeviceName(), QStringLiteral("/dev/ttyACM3"));
}

void FrmVeltoraTest::failedOpenKeepsTheWindowLoaded() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    const QString message = QStringLiteral("Cannot open /dev/ttyS0: No such file or directory");
    m.fake->FailOpenWith(message);
    QSignalSpy reported(m.window.get(), &frmVeltora::reported);
    m.Open();

    QVERIFY(m.IsLoaded());
    QCOMPARE(m.Data(), QString());
    QCOMPARE(QApplication::focusWidget(), m.Get<QWidget>("txtPort"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Boxes().size(), 1, 5000);
    QCOMPARE(m.Boxes().front()->text(), message);
    QCOMPARE(m.Boxes().front()->textFormat(), Qt::PlainText);
    QCOMPARE(reported.size(), 1);
    m.Boxes().front()->accept();
    QTRY_VERIFY_WITH_TIMEOUT(m.Boxes().isEmpty(), 5000);

    // Corrected, it opens.
    m.fake->FailOpenWith(QString());
    m.window->SetPortText(QStringLiteral("/dev/ttyUSB0"));
    m.Open();
    QVERIFY(!m.IsLoaded());
    QCOMPARE(m.fake->DeviceName(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(reported.size(), 1);
}

void FrmVeltoraTest::logFollowsTheBoxWhileRunning() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("veltora.log"));
    Monitor m(path);
    m.window->show();
    m.Open();
    auto* log = m.Get<QCheckBox>("chkLog");

    m.fake->Receive("RX: 1,1,1,0\n\r");
    m.window->CheckBuffer();
    log->click();
    QVERIFY(log->isChecked());
    m.clock.Advance(1000);
    m.fake->Receive("RX: 2,1,1,0\n\r");
    m.window->CheckBuffer();
    log->click();
    QVERIFY(!log->isChecked());
    m.fake->Receive("RX: 3,1,1,0\n\r");
    m.window->CheckBuffer();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().toStdString(),
             PacketLog::FormatLine("2,1,1,0", FakeClock::kWallStartMs + 1000));
    QCOMPARE(m.window->Intake().dPackets(), 3.0);
}

void FrmVeltoraTest::logFailureIsReportedOnceAfterTheTick() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Monitor m(dir.filePath(QStringLiteral("no-such-folder/veltora.log")));
    m.window->show();
    m.Open();
    auto* log = m.Get<QCheckBox>("chkLog");
    log->click();

    m.fake->Receive("RX: 1,1,1,0\n\rRX: 2,1,1,0\n\r");
    m.window->CheckBuffer();
    QVERIFY(!log->isChecked());
    // Not from inside the tick: the box comes once the tick has returned.
    QVERIFY(m.Boxes().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m.Boxes().size(), 1, 5000);
    QVERIFY2(m.Boxes().front()->text().contains(QStringLiteral("no-such-folder")),
             qPrintable(m.Boxes().front()->text()));

    // The ticks go on with the box still up, and the failure is not reported again.
    m.fake->Receive("RX: 3,1,1,0\n\r");
    m.window->CheckBuffer();
    QCOMPARE(m.Data(), QStringLiteral("Packets: 3\r\nData: 0\r\nErrors: 0"));
    m.window->CheckTags();
    QVERIFY(m.Tags().startsWith(QStringLiteral("Tags Found: 3\r\n")));
    QCoreApplication::processEvents();
    QCOMPARE(m.Boxes().size(), 1);
}

void FrmVeltoraTest::statusStripThroughOpenUnplugAndLog() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("veltora.log"));
    Monitor m(logPath);
    m.window->SetPortText(QStringLiteral("/dev/ttyUSB0"));
    m.window->show();
    const veltora::StatusStrip& strip = m.window->Status();
    const auto segment = [&strip](const char* key) { return strip.Segment(QLatin1String(key)); };
    auto* label = strip.findChild<QLabel*>(QStringLiteral("lblStatus"));
    QVERIFY(label != nullptr);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Below the panes, inside the window.
    QVERIFY(strip.geometry().top() > m.Get<QWidget>("fraData")->geometry().bottom());
    QVERIFY(m.window->rect().contains(strip.geometry()));
    const QSize size = m.window->size();

    QCOMPARE(label->text(), QStringLiteral("Closed"));
    m.Open();
    QCOMPARE(segment(veltora::kPortSegment), QStringLiteral("Reading /dev/ttyUSB0, 115200 8N1"));
    QCOMPARE(segment(veltora::kTrafficSegment), QStringLiteral("0.0 reports/s, no outages"));

    // The rate is taken over the last five seconds of the clock the window runs on.
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "RX: 1," + std::to_string(i) + ",1,0\n\r";
    m.clock.Advance(1000);
    m.fake->Receive(ten);
    m.window->CheckBuffer();
    QCOMPARE(segment(veltora::kTrafficSegment), QStringLiteral("10.0 reports/s, no outages"));
    m.clock.Advance(5000);
    m.fake->Receive(ten.substr(0, ten.size() / 2));
    m.window->CheckBuffer();
    QCOMPARE(segment(veltora::kTrafficSegment), QStringLiteral("1.0 reports/s, no outages"));

    const auto at = [&m] {
        return QDateTime::fromMSecsSinceEpoch(m.clock.Now().wallMs)
            .toString(QStringLiteral("HH:mm:ss"));
    };
    const QString firstLoss = at();
    m.fake->Unplug(QStringLiteral("Resource temporarily unavailable"));
    QCOMPARE(
        segment(veltora::kPortSegment),
        QStringLiteral("Reader /dev/ttyUSB0 gone at %1, trying again every second").arg(firstLoss));
    // No rate while the reader is gone, only the outages, through the ticks that follow.
    const QString goneTraffic = QStringLiteral("1 outage, the last at %1").arg(firstLoss);
    QCOMPARE(segment(veltora::kTrafficSegment), goneTraffic);
    m.clock.Advance(1000);
    m.window->CheckBuffer();
    QCOMPARE(segment(veltora::kTrafficSegment), goneTraffic);
    QCoreApplication::processEvents();
    QVERIFY(m.Boxes().isEmpty());
    QVERIFY(m.Get<QTimer>("tmrCheckBuffer")->isActive());
    m.fake->PlugIn();
    QCOMPARE(segment(veltora::kPortSegment), QStringLiteral("Reading /dev/ttyUSB0, 115200 8N1"));
    // The rate is back with the reader.
    QCOMPARE(segment(veltora::kTrafficSegment),
             QStringLiteral("0.8 reports/s, 1 outage, the last at %1").arg(firstLoss));
    m.clock.Advance(61000);
    const QString secondLoss = at();
    QVERIFY(secondLoss != firstLoss);
    m.fake->Unplug(QString());
    m.fake->PlugIn();
    m.clock.Advance(1000);
    m.window->CheckBuffer();  // nothing in the last five seconds
    QCOMPARE(segment(veltora::kTrafficSegment),
             QStringLiteral("0.0 reports/s, 2 outages, the last at %1").arg(secondLoss));

    // The log's full path while the box is checked.
    auto* log = m.Get<QCheckBox>("chkLog");
    log->click();
    QCOMPARE(segment(veltora::kLogSegment), QStringLiteral("Logging to %1").arg(logPath));
    QCOMPARE(label->text().split(QLatin1Char('\n')).size(), 3);
    QVERIFY(label->heightForWidth(label->width()) <= label->height());  // all in view
    log->click();
    QCOMPARE(segment(veltora::kLogSegment), QString());
    QVERIFY(!label->text().contains(logPath));
    // The window never changed its size for any of it.
    QCOMPARE(m.window->size(), size);
}

void FrmVeltoraTest::reportsNotAddedToAFullTableAreShown() {
    Monitor m;
    m.window->Session().SetMaxTagRows(1);
    m.window->show();
    m.Open();
    const veltora::StatusStrip& strip = m.window->Status();
    const QString tipBefore = m.Get<QWidget>("fraData")->toolTip();
    m.fake->Receive("RX: 1,1,5,0\n\r");
    m.window->CheckBuffer();
    QVERIFY(!strip.Segment(QLatin1String(veltora::kTrafficSegment))
                 .contains(QStringLiteral("not added")));
    QCOMPARE(m.Get<QWidget>("fraData")->toolTip(), tipBefore);

    m.fake->Receive("RX: 2,1,5,0\n\rRX: 1,2,5,0\n\rRX: 3,1,5,0\n\r");
    m.window->CheckBuffer();
    QCOMPARE(m.window->Intake().rsTags().UnaddedPackets(), 2);
    QVERIFY2(strip.Segment(QLatin1String(veltora::kTrafficSegment))
                 .endsWith(QStringLiteral(", 2 not added (tag table full)")),
             qPrintable(strip.Segment(QLatin1String(veltora::kTrafficSegment))));
    const QString tip = m.Get<QWidget>("fraData")->toolTip();
    QVERIFY(tip.startsWith(tipBefore));
    QVERIFY2(tip.contains(QStringLiteral("Not added: 2 reports")), qPrintable(tip));
}

void FrmVeltoraTest::loggingFromTheStart() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.log"));
    veltora::SessionOptions options;
    options.log = true;  // --log, or --log-file
    Monitor m(veltora::LogPlaceAt(path.toStdString()), options);
    QVERIFY(m.Get<QCheckBox>("chkLog")->isChecked());
    m.window->show();
    m.Open();
    m.fake->Receive("RX: 1,1,1,0\n\r");
    m.window->CheckBuffer();
    QCOMPARE(veltora::testing::Lines(veltora::testing::Slurp(path.toStdString())).size(),
             std::size_t{1});
    // The strip reads as when the box is checked after Open: port, traffic, log.
    const QStringList lines = m.window->Status().Text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0],
             QStringLiteral("Reading 1, 115200 8N1"));  // the fake link names the port as typed
    QVERIFY2(lines[1].contains(QStringLiteral("reports/s")), qPrintable(lines[1]));
    QCOMPARE(lines[2], QStringLiteral("Logging to ") + path);
}

void FrmVeltoraTest::stripReservesTheLinesTheOptionsShow_data() {
    QTest::addColumn<bool>("capture");
    QTest::addColumn<bool>("mqtt");
    QTest::addColumn<int>("lines");
    // Lines beyond those of a window without either.
    QTest::newRow("neither") << false << false << 0;
    QTest::newRow("--capture") << true << false << 1;
    QTest::newRow("--mqtt") << false << true << 1;
    QTest::newRow("both") << true << true << 2;
}

void FrmVeltoraTest::stripReservesTheLinesTheOptionsShow() {
    QFETCH(bool, capture);
    QFETCH(bool, mqtt);
    QFETCH(int, lines);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    veltora::SessionOptions options;
    if (capture) options.capture.file = dir.filePath(QStringLiteral("session.scn"));
    if (mqtt) {
        // Nothing listens there: the line says the broker is down, which is a line too.
        veltora::MqttSettings settings;
        settings.broker.host = QStringLiteral("127.0.0.1");
        settings.broker.port = 1;
        options.mqtt = settings;
    }
    Monitor m(veltora::LogPlaceAt(dir.filePath(QStringLiteral("veltora.log")).toStdString()),
              options);
    m.window->SetPortText(QStringLiteral("/dev/ttyUSB0"));
    m.window->show();
    const veltora::StatusStrip& strip = m.window->Status();
    auto* label = strip.findChild<QLabel*>(QStringLiteral("lblStatus"));
    const Monitor plain;
    const int reserved = plain.window->Status().ReservedLines() + lines;
    QCOMPARE(strip.ReservedLines(), reserved);
    const QSize size = m.window->size();

    // Every line the options foresee shown at once: the port, the traffic, what was
    // dropped, the log, and the capture's and the broker's.
    m.Open();
    m.Get<QCheckBox>("chkLog")->click();
    m.fake->Receive("noise\n\rRX: 12,345,3,0\n\r");
    m.clock.Advance(100);
    m.window->CheckBuffer();
    m.window->CheckTags();
    QCOMPARE(label->text().split(QLatin1Char('\n')).size(), 4 + lines);
    QVERIFY(label->heightForWidth(label->width()) <= label->height());
    QCOMPARE(m.window->size(), size);

    // A line no option foresaw (a capture from the menu) is shown whole too, in the room
    // the hint's second line leaves while it is away, or in room made for it.
    if (!capture) {
        QCOMPARE(m.window->Capture().Start(dir.filePath(QStringLiteral("menu.scn")), true),
                 QString());
        QCOMPARE(label->text().split(QLatin1Char('\n')).size(), 5 + lines);
        QVERIFY(label->heightForWidth(label->width()) <= label->height());
    }
}

void FrmVeltoraTest::statusStripShowsARefusedHistory() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString notes = dir.filePath(QStringLiteral("notes.sqlite"));
    {
        QFile f(notes);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a database\n");
    }
    veltora::SessionOptions options;
    options.history.on = true;
    options.history.file = notes;
    Monitor m(veltora::LogPlace{}, options);
    m.window->show();
    const veltora::StatusStrip& strip = m.window->Status();
    const QLatin1String history(veltora::kHistorySegment);
    m.Open();
    m.window->Session().EverySecond();
    // The writer's thread opens the file; the strip says so at the next second.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            m.window->Session().EverySecond();
            return !strip.Segment(history).isEmpty();
        }(),
        5000);
    QCOMPARE(strip.Segment(history),
             QStringLiteral("history off: %1: not a history (not an SQLite file)").arg(notes));
}

void FrmVeltoraTest::statusStripSegments() {
    veltora::StatusStrip strip;
    QSignalSpy grew(&strip, &veltora::StatusStrip::linesChanged);
    strip.ReserveLines(2);
    QCOMPARE(grew.size(), 1);
    strip.SetSegment(QStringLiteral("a"), QStringLiteral("one"));
    strip.SetSegment(QStringLiteral("b"), QStringLiteral("two\r\nlines"));
    QCOMPARE(strip.Text(), QStringLiteral("one\ntwo  lines"));
    QCOMPARE(grew.size(), 1);  // two lines were reserved
    strip.SetSegment(QStringLiteral("c"), QStringLiteral("three"));
    QCOMPARE(grew.size(), 2);
    QCOMPARE(strip.ReservedLines(), 3);
    // Removed, then back in its old place; the room stays.
    strip.SetSegment(QStringLiteral("a"), QString());
    QCOMPARE(strip.Text(), QStringLiteral("two  lines\nthree"));
    QCOMPARE(strip.Segment(QStringLiteral("a")), QString());
    strip.SetSegment(QStringLiteral("a"), QStringLiteral("again"));
    QCOMPARE(strip.Text(), QStringLiteral("again\ntwo  lines\nthree"));
    QCOMPARE(strip.ReservedLines(), 3);
    QCOMPARE(grew.size(), 2);
    QCOMPARE(strip.toolTip(), strip.Text());
    // Places given ahead keep their order whenever their texts come.
    veltora::StatusStrip placed;
    placed.PlaceSegments({QStringLiteral("x"), QStringLiteral("y")});
    QCOMPARE(placed.Text(), QString());
    placed.SetSegment(QStringLiteral("z"), QStringLiteral("3"));
    placed.SetSegment(QStringLiteral("y"), QStringLiteral("2"));
    placed.SetSegment(QStringLiteral("x"), QStringLiteral("1"));
    QCOMPARE(placed.Text(), QStringLiteral("1\n2\n3"));
    QVERIFY(strip.HeightForLines(3) > strip.HeightForLines(2));
}

void FrmVeltoraTest::layoutScalesWithTheFont() {
    struct Control {
        const char* name;
        TwipsRect twips;
    };
    // The twips layout, with the labels relative to their frames.
    const Control controls[] = {
        {"lblPort", {120, 120, 375, 255}},   {"txtPort", {600, 120, 495, 285}},
        {"cmdOpen", {1200, 120, 1095, 375}}, {"chkLog", {3000, 120, 1095, 255}},
        {"cmdTags", {4155, 120, 420, 375}},  {"fraData", {120, 600, 2175, 1815}},
        {"lblData", {120, 360, 1935, 1335}}, {"fraTags", {2400, 600, 2175, 1815}},
        {"scrTags", {120, 360, 1815, 1335}},
    };
    const QFont original = QApplication::font();
    double previousScale = 0.0;
    // Fonts small enough for the window to fit the offscreen screen (800x600).
    for (const int pixels : {8, 10, 12}) {
        QFont font = original;
        font.setPixelSize(pixels);
        QApplication::setFont(font);
        Monitor m;
        frmVeltora& w = *m.window;
        const double s = w.LayoutScale();
        QVERIFY(s >= 1.0);
        QVERIFY2(s > previousScale, qPrintable(QString::number(s)));
        previousScale = s;

        const auto px = [s](int twips) { return static_cast<int>(std::lround(twips * s / 15)); };
        // The panes' layout, then the status strip below it with the same margin.
        const QRect strip = m.Get<QWidget>("sbrStatus")->geometry();
        QCOMPARE(strip.top(), px(2475));
        QCOMPARE(strip.left(), px(120));
        QCOMPARE(strip.right() + 1, px(4575));
        QCOMPARE(w.size(), QSize(px(4695), strip.bottom() + 1 + px(120)));
        for (const Control& c : controls) {
            const QRect expected(px(c.twips.left), px(c.twips.top),
                                 px(c.twips.left + c.twips.width) - px(c.twips.left),
                                 px(c.twips.top + c.twips.height) - px(c.twips.top));
            QCOMPARE(m.Get<QWidget>(c.name)->geometry(), expected);
        }

        // The widest texts are shown whole, without scrolling.
        auto* data = m.Get<QLabel>("lblData");
        data->setText(
            QStringLiteral("Packets: 4294967295\r\nData: 4294967295\r\nErrors: 2147483647"));
        QVERIFY(data->sizeHint().width() <= data->width());
        QVERIFY(data->sizeHint().height() <= data->height());
        // Ten of the widest tag lines.
        auto* tags = m.Get<QLabel>("lblTags");
        QString summary =
            QStringLiteral("Tags Found: 10\r\nActive Tags: 10\r\n--------------------\r\n");
        for (int i = 0; i < 10; ++i)
            summary += QLatin1String(veltora::kWidestTagLine) + QStringLiteral("\r\n");
        tags->setText(summary);
        // The room the pane gives its text while no scroll bar is shown.
        const QSize pane = m.Get<QScrollArea>("scrTags")->maximumViewportSize();
        QVERIFY2(tags->sizeHint().width() <= pane.width(),
                 qPrintable(QStringLiteral("%1 > %2 at %3 px, scale %4")
                                .arg(tags->sizeHint().width())
                                .arg(pane.width())
                                .arg(pixels)
                                .arg(s)));
        QVERIFY2(tags->sizeHint().height() <= pane.height(),
                 qPrintable(QStringLiteral("%1 > %2 at %3 px, line %4, label margins %5")
                                .arg(tags->sizeHint().height())
                                .arg(pane.height())
                                .arg(pixels)
                                .arg(QFontMetrics(tags->font()).lineSpacing())
                                .arg(tags->contentsMargins().top())));
        // The strip's three lines in view.
        m.window->Status().SetSegment(QLatin1String(veltora::kTrafficSegment),
                                      QStringLiteral("0.0 reports/s"));
        m.window->Status().SetSegment(QLatin1String(veltora::kLogSegment),
                                      QStringLiteral("Logging"));
        auto* status = m.window->Status().findChild<QLabel*>(QStringLiteral("lblStatus"));
        QCOMPARE(status->text().count(QLatin1Char('\n')), 2);
        QVERIFY(status->sizeHint().height() <= m.window->Status().contentsRect().height());
        // The frames' titles stay above the labels inside them.
        QVERIFY(m.Get<QGroupBox>("fraData")->contentsRect().top() <= data->geometry().top());
        QVERIFY(m.Get<QCheckBox>("chkLog")->sizeHint().width() <=
                m.Get<QCheckBox>("chkLog")->width());
    }
    QApplication::setFont(original);
}

void FrmVeltoraTest::tagListScrollsOnlyWhenItOverflows() {
    // A font the window fits the offscreen screen (800x600) in at its normal scale.
    const QFont original = QApplication::font();
    QFont font = original;
    font.setPixelSize(12);
    QApplication::setFont(font);
    const auto restore = qScopeGuard([&original] { QApplication::setFont(original); });
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m.window.get()));
    m.Open();
    auto* area = m.Get<QScrollArea>("scrTags");
    const auto scrollBars = [area] {
        QCoreApplication::processEvents();
        return area->horizontalScrollBar()->isVisible() || area->verticalScrollBar()->isVisible();
    };
    // Ten tags with the longest lines there can be: all in view.
    std::string reports;
    for (int i = 0; i < 10; ++i) {
        reports += "RX: " + std::to_string(-9223372036854775807LL + i - 1) + ",1,-32768,0\n\r";
    }
    m.fake->Receive(reports);
    m.window->CheckBuffer();
    m.window->CheckTags();
    QVERIFY(m.Tags().contains(QLatin1String(veltora::kWidestTagLine)));
    QVERIFY(!scrollBars());

    QString expected =
        QStringLiteral("Tags Found: 40\r\nActive Tags: 40\r\n--------------------\r\n");
    for (int i = 0; i < 10; ++i) {
        expected += QStringLiteral("%1 (-32768 / -32768)\r\n").arg(-9223372036854775807LL + i - 1);
    }
    reports.clear();
    for (int i = 0; i < 30; ++i) {
        const std::string id = std::to_string(1000 + i);
        reports += "RX: " + id + ",1,7,0\n\r";
        expected += QString::fromStdString(id) + QStringLiteral(" (7 / 7)\r\n");
    }
    m.fake->Receive(reports);
    m.window->CheckBuffer();
    m.window->CheckTags();
    QCOMPARE(m.Tags(), expected);  // the pane scrolls; the text is not cut or changed
    QTRY_VERIFY_WITH_TIMEOUT(area->verticalScrollBar()->maximum() > 0, 5000);
    QVERIFY(area->verticalScrollBar()->isVisible());
    QVERIFY(!area->horizontalScrollBar()->isVisible());
    QCOMPARE(area->verticalScrollBar()->focusPolicy(), Qt::NoFocus);
}

void FrmVeltoraTest::closingEndsTheProgramAndReleasesThePort() {
    Monitor m;
    m.window->show();
    m.Open();
    QPointer<QObject> link = m.Get<QObject>("oCom");
    QVERIFY(!link.isNull());
    QTimer::singleShot(0, m.window.get(), [&m] { m.window->close(); });
    // Bounded: should closing not end the event loop, this ends it with a failure code.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(3); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(link.isNull());
    QVERIFY(!m.Get<QTimer>("tmrCheckBuffer")->isActive());
    QVERIFY(!m.Get<QTimer>("tmrCheckTags")->isActive());
}

void FrmVeltoraTest::logPlaceIsMadeOrItsFailureShownOnce() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        // The state folder is made when logging starts, not before.
        const QString folder = dir.filePath(QStringLiteral("state/veltora"));
        const QString path = folder + QStringLiteral("/veltora.log");
        Monitor m(veltora::LogPlace{path.toStdString(), folder.toStdString(), {}});
        m.window->show();
        m.Open();
        QVERIFY(!QFileInfo::exists(folder));
        m.Get<QCheckBox>("chkLog")->click();
        QVERIFY(QFileInfo(folder).isDir());
        m.fake->Receive("RX: 1,1,1,0\n\r");
        m.window->CheckBuffer();
        QVERIFY(QFileInfo(path).size() > 0);
        QCOMPARE(m.window->Status().Segment(QLatin1String(veltora::kLogSegment)),
                 QStringLiteral("Logging to ") + path);
    }
    // A folder that cannot be made: said once, the box unchecked, nothing logged.
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString folder = plain.fileName() + QStringLiteral("/veltora");
    Monitor m(veltora::LogPlace{
        (folder + QStringLiteral("/veltora.log")).toStdString(), folder.toStdString(), {}});
    m.window->show();
    m.Open();
    auto* log = m.Get<QCheckBox>("chkLog");
    log->click();
    QVERIFY(!log->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(m.Boxes().size(), 1, 5000);
    QVERIFY2(m.Boxes().front()->text().contains(folder), qPrintable(m.Boxes().front()->text()));
    QCOMPARE(m.window->Status().Segment(QLatin1String(veltora::kLogSegment)), QString());
    m.fake->Receive("RX: 1,1,1,0\n\rRX: 2,1,1,0\n\r");
    m.window->CheckBuffer();
    QCoreApplication::processEvents();
    QCOMPARE(m.Boxes().size(), 1);
    QCOMPARE(m.window->Intake().dPackets(), 2.0);
}

void FrmVeltoraTest::enterAndMnemonicsOpen() {
    {
        Monitor m;
        m.window->show();
        QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
        auto* box = m.Get<QLineEdit>("txtPort");
        box->setFocus(Qt::TabFocusReason);
        box->clear();
        QTest::keyClicks(box, QStringLiteral("/dev/ttyACM0"));
        QTest::keyClick(box, Qt::Key_Return);
        QCOMPARE(m.fake->Opens(), 1);
        QCOMPARE(m.fake->DeviceName(), QStringLiteral("/dev/ttyACM0"));
        QVERIFY(!m.IsLoaded());
        // Alt+L from anywhere in the window toggles the log box.
        QTest::keyClick(m.window.get(), Qt::Key_L, Qt::AltModifier);
        // A mnemonic shows the button pressed for a moment before it acts.
        QTRY_VERIFY_WITH_TIMEOUT(m.Get<QCheckBox>("chkLog")->isChecked(), 5000);
    }
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QTest::keyClick(m.window.get(), Qt::Key_O, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(m.fake->Opens(), 1, 5000);
}

namespace {

// Runs the event loop until it ends, at most 10 s; returns its exit code (3 on timeout).
int RunUntilQuit() {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(3); });
    guard.start(10000);
    return QCoreApplication::exec();
}

}  // namespace

void FrmVeltoraTest::ctrlQQuitsAndReleasesThePort() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    m.Open();
    QPointer<QObject> link = m.Get<QObject>("oCom");
    QTimer::singleShot(0, m.window.get(),
                       [&m] { QTest::keyClick(m.window.get(), Qt::Key_Q, Qt::ControlModifier); });
    QCOMPARE(RunUntilQuit(), 0);
    QVERIFY(link.isNull());
    QVERIFY(!m.window->isVisible());
}

void FrmVeltoraTest::ctrlWClosesTheWindowItIsPressedIn() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!other.isVisible());
    QVERIFY(m.window->isVisible());

    // In the monitor's own window it ends the program, as closing it does.
    m.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QTimer::singleShot(0, m.window.get(),
                       [&m] { QTest::keyClick(m.window.get(), Qt::Key_W, Qt::ControlModifier); });
    QCOMPARE(RunUntilQuit(), 0);
    QVERIFY(!m.window->isVisible());
}

void FrmVeltoraTest::theHintIsReadableWhole_data() {
    QTest::addColumn<int>("pixelSize");  // 0: the platform's font
    QTest::newRow("platform font") << 0;
    QTest::newRow("small font") << 9;
    QTest::newRow("large font") << 20;
}

void FrmVeltoraTest::theHintIsReadableWhole() {
    QFETCH(int, pixelSize);
    const QFont original = QApplication::font();
    const auto restore = qScopeGuard([&original] { QApplication::setFont(original); });
    if (pixelSize > 0) {
        QFont font = original;
        font.setPixelSize(pixelSize);
        QApplication::setFont(font);
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Monitor m(dir.filePath(QStringLiteral("veltora.log")));
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    const QSize size = m.window->size();
    m.Open();
    m.Get<QCheckBox>("chkLog")->click();
    // Counts of many digits too: 5 s of a reader that separates its fields with spaces,
    // after a long run of noise.
    for (int i = 0; i < 2000; ++i) m.fake->Receive("noise\n\r");
    for (int tick = 1; tick <= 51; ++tick) {
        m.fake->Receive("RX: 12 345 3 0\n\r");
        m.window->CheckBuffer();
        m.clock.Advance(100);
    }
    const veltora::StatusStrip& strip = m.window->Status();
    const QString line = strip.Segment(QLatin1String(veltora::kReceptionSegment));
    QCOMPARE(line, QLatin1String(veltora::kNotUnderstoodHint) +
                       QStringLiteral("; dropped since Open: 51 reports without four fields, "
                                      "2000 lines without \"RX: \""));
    // All of the strip's text within its label, wrapped as the label wraps it, and the
    // label within the window.
    auto* label = strip.findChild<QLabel*>(QStringLiteral("lblStatus"));
    QVERIFY(label != nullptr);
    QVERIFY(label->wordWrap());
    const QRect needed =
        QFontMetrics(label->font())
            .boundingRect(QRect(0, 0, label->width(), 100000), Qt::TextWordWrap, label->text());
    QVERIFY2(needed.width() <= label->width() && needed.height() <= label->height(),
             qPrintable(QStringLiteral("%1x%2 needed in %3x%4")
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(label->width())
                            .arg(label->height())));
    QVERIFY(
        m.window->rect().contains(QRect(label->mapTo(m.window.get(), QPoint()), label->size())));
    // The room was there from the start.
    QCOMPARE(m.window->size(), size);
}

void FrmVeltoraTest::aLineNotUnderstoodIsSaidAndShownRaw() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    m.Open();
    const veltora::StatusStrip& strip = m.window->Status();
    const QString hint = QStringLiteral(
        "bytes arrive but no report was understood; reports look like RX: 12,345,3,0 ended by "
        "LF CR");
    // A reader that separates its fields with spaces: 5 s of it, a report a tick.
    for (int tick = 1; tick <= 51; ++tick) {
        m.fake->Receive("RX: 12 345 3 0\n\r");
        m.window->CheckBuffer();
        const QString line = strip.Segment(QLatin1String(veltora::kReceptionSegment));
        QCOMPARE(line.startsWith(hint), tick == 51);
        m.clock.Advance(100);
    }
    QCOMPARE(strip.Segment(QLatin1String(veltora::kReceptionSegment)),
             hint + QStringLiteral("; dropped since Open: 51 reports without four fields, 0 "
                                   "lines without \"RX: \""));
    // The Data pane knows nothing of it.
    QCOMPARE(m.Data(), QStringLiteral("Packets: 0\r\nData: 0\r\nErrors: 0"));

    // Ctrl+R shows the lines, each with what became of it.
    QCOMPARE(m.window->Raw(), nullptr);
    QTest::keyClick(m.window.get(), Qt::Key_R, Qt::ControlModifier);
    veltora::RawView* raw = m.window->Raw();
    QVERIFY(raw != nullptr);
    QVERIFY(raw->isVisible());
    QVERIFY(!raw->isModal());
    const QAbstractItemModel* model = raw->Model();
    QCOMPARE(model->rowCount(), 51);
    const auto cell = [model](int row, int column) {
        return model->data(model->index(row, column)).toString();
    };
    QCOMPARE(cell(50, veltora::RawLinesModel::Number), QStringLiteral("51"));
    QCOMPARE(cell(50, veltora::RawLinesModel::Text), QStringLiteral("RX: 12 345 3 0\\n\\r"));
    QCOMPARE(cell(50, veltora::RawLinesModel::Verdict), QStringLiteral("dropped: not four fields"));

    // A report understood ends the hint at once; the counts stay.
    m.fake->Receive("RX: 12,345,3,0\n\r");
    m.window->CheckBuffer();
    QCOMPARE(strip.Segment(QLatin1String(veltora::kReceptionSegment)),
             QStringLiteral("dropped since Open: 51 reports without four fields, 0 lines without "
                            "\"RX: \""));
    // The open view follows, at most twice a second.
    QCOMPARE(model->rowCount(), 52);
    QCOMPARE(cell(51, veltora::RawLinesModel::Verdict), QStringLiteral("accepted"));
    m.clock.Advance(100);
    m.fake->Receive("noise\n\r");
    m.window->CheckBuffer();
    QCOMPARE(model->rowCount(), 52);
    m.clock.Advance(veltora::RawView::kRefreshMs - 100);
    m.window->CheckBuffer();
    QCOMPARE(model->rowCount(), 53);
    QCOMPARE(cell(52, veltora::RawLinesModel::Verdict), QStringLiteral("dropped: no \"RX: \""));

    // The tag view's button shows it too.
    raw->close();
    m.window->ShowTagView();
    auto* button = m.window->Tags().View()->findChild<QPushButton*>(QStringLiteral("cmdRaw"));
    QVERIFY(button != nullptr);
    button->click();
    QVERIFY(raw->isVisible());
    m.window->Tags().CloseView();
    raw->close();
}

void FrmVeltoraTest::focusRingFromTheStart() {
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    auto* open = m.Get<QPushButton>("cmdOpen");
    QCOMPARE(QApplication::focusWidget(), open);
    // The button with the focus looks different from the same button without it.
    const QImage focused = open->grab().toImage();
    m.Get<QWidget>("chkLog")->setFocus(Qt::OtherFocusReason);
    QVERIFY(!open->hasFocus());
    QVERIFY(focused != open->grab().toImage());
}

void FrmVeltoraTest::keyboardFocusIsDrawnOnEveryControl_data() {
    QTest::addColumn<QString>("control");
    for (const char* name : {"cmdOpen", "txtPort", "chkLog", "cmdTags"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void FrmVeltoraTest::keyboardFocusIsDrawnOnEveryControl() {
    QFETCH(QString, control);
    Monitor m;
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    auto* widget = m.window->findChild<QWidget*>(control);
    QVERIFY(widget != nullptr);
    // Open has the focus at start: it is drawn without it once Tab has moved on.
    if (widget->hasFocus()) QTest::keyClick(widget, Qt::Key_Tab);
    QVERIFY(!widget->hasFocus());
    const QImage unfocused = widget->grab().toImage();
    // Reached with the Tab key from Open, as a keyboard user reaches it.
    for (int presses = 0; QApplication::focusWidget() != widget; ++presses) {
        QVERIFY2(presses < 4, "not in the tab order");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QVERIFY(widget->hasFocus());
    QVERIFY2(widget->grab().toImage() != unfocused, "the focus does not show");
}

void FrmVeltoraTest::portBoxCompletesWithDescribedDevices() {
    Monitor m;
    int listed = 0;
    m.window->SetPortLister([&listed] {
        ++listed;
        return QList<veltora::PortEntry>{
            {QStringLiteral("/dev/serial/by-id/usb-Maker_Reader_0042-if00-port0"),
             QStringLiteral("/dev/ttyUSB0"), QStringLiteral("Tag Reader"), QStringLiteral("Maker"),
             QStringLiteral("0042")},
            {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS0"), QString(), QString(),
             QString()},
        };
    });
    m.window->show();
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QCOMPARE(listed, 0);  // not at start-up
    auto* box = m.Get<QLineEdit>("txtPort");
    box->setFocus(Qt::TabFocusReason);
    QCOMPARE(listed, 1);

    QCompleter* completer = box->completer();
    QVERIFY(completer != nullptr);
    const QAbstractItemModel* model = completer->model();
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->index(0, 0).data().toString(),
             QStringLiteral("/dev/serial/by-id/usb-Maker_Reader_0042-if00-port0  "
                            "(/dev/ttyUSB0; Tag Reader, Maker, 0042)"));
    QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("/dev/ttyS0"));

    // Typing matches anywhere in the path; choosing puts the path alone in the box.
    box->clear();
    QTest::keyClicks(box, QStringLiteral("0042"));
    QTRY_VERIFY_WITH_TIMEOUT(completer->popup()->isVisible(), 5000);
    QCOMPARE(completer->completionCount(), 1);
    QVERIFY(completer->popup()->width() >= completer->popup()->sizeHintForColumn(0));
    QVERIFY(completer->popup()->width() > box->width());
    QTest::keyClick(completer->popup(), Qt::Key_Down);
    QTest::keyClick(completer->popup(), Qt::Key_Return);
    QCOMPARE(box->text(), QStringLiteral("/dev/serial/by-id/usb-Maker_Reader_0042-if00-port0"));
    QCOMPARE(box->toolTip(), box->text());  // the box is too narrow to show it all
    QCOMPARE(m.fake->Opens(), 0);           // choosing an entry opens nothing
}

void FrmVeltoraTest::portEntriesOfferByIdLinksFirst() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral("dev/serial/by-id")));
    for (const char* device : {"ttyUSB0", "ttyUSB1", "ttyS0"}) {
        QFile file(root.filePath(QStringLiteral("dev/") + QLatin1String(device)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString byId = root.filePath(QStringLiteral("dev/serial/by-id"));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB1"), byId + QStringLiteral("/usb-B-port0")));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"), byId + QStringLiteral("/usb-A-port0")));
    QVERIFY(QFile::link(QStringLiteral("../../gone"), byId + QStringLiteral("/usb-gone")));
    const QString dev = root.filePath(QStringLiteral("dev/"));
    const QList<veltora::SerialDevice> devices{
        {dev + QStringLiteral("ttyUSB1"), QStringLiteral("Reader"), QStringLiteral("Maker B"),
         QStringLiteral("22")},
        {dev + QStringLiteral("ttyS0"), QString(), QString(), QString()},
        {dev + QStringLiteral("ttyUSB0"), QStringLiteral("Reader"), QStringLiteral("Maker A"),
         QStringLiteral("11")},
    };
    const QList<veltora::PortEntry> entries = veltora::PortEntries(devices, byId);
    QStringList paths;
    for (const veltora::PortEntry& e : entries) paths << e.path;
    QCOMPARE(paths,
             (QStringList{byId + QStringLiteral("/usb-A-port0"),
                          byId + QStringLiteral("/usb-B-port0"), dev + QStringLiteral("ttyS0"),
                          dev + QStringLiteral("ttyUSB0"), dev + QStringLiteral("ttyUSB1")}));
    QCOMPARE(entries[0].device, dev + QStringLiteral("ttyUSB0"));
    QCOMPARE(entries[0].manufacturer, QStringLiteral("Maker A"));
    QCOMPARE(entries[1].serialNumber, QStringLiteral("22"));
    // Without the folder, the devices alone.
    QCOMPARE(veltora::PortEntries(devices, dir.filePath(QStringLiteral("none"))).size(), 3);
}

void FrmVeltoraTest::scaleNeverOutgrowsTheScreen() {
    const QFont original = QApplication::font();
    QFont font = original;
    font.setPixelSize(60);  // wants a window several screens wide
    QApplication::setFont(font);
    const auto restore = qScopeGuard([&original] { QApplication::setFont(original); });
    Monitor m;
    m.window->show();
    const QRect available = m.window->screen()->availableGeometry();
    QVERIFY2(m.window->width() <= available.width() && m.window->height() <= available.height(),
             qPrintable(QStringLiteral("%1x%2 on %3x%4")
                            .arg(m.window->width())
                            .arg(m.window->height())
                            .arg(available.width())
                            .arg(available.height())));
    // As large as fits, not smaller.
    QVERIFY(m.window->width() > available.width() * 9 / 10 ||
            m.window->height() > available.height() * 9 / 10);
}

void FrmVeltoraTest::fitScale_data() {
    QTest::addColumn<double>("wanted");
    QTest::addColumn<QSize>("available");
    QTest::addColumn<double>("scale");
    // The window is 4695 twips wide and 2595 twips plus the strip (60 px here) high.
    QTest::newRow("fits as wanted") << 2.0 << QSize(1920, 1080) << 2.0;
    QTest::newRow("too wide") << 3.0 << QSize(640, 1080) << 2.04;
    QTest::newRow("too high") << 3.0 << QSize(1920, 400) << 1.96;
    QTest::newRow("tiny screen") << 2.0 << QSize(100, 100) << 0.5;
}

void FrmVeltoraTest::fitScale() {
    QFETCH(double, wanted);
    QFETCH(QSize, available);
    QFETCH(double, scale);
    QCOMPARE(frmVeltora::FitScale(wanted, 60, available), scale);
}

namespace {

// What `widget` paints of `area`, on a background of its own.
QImage Painted(QWidget& widget, const QRect& area) {
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    widget.render(&image, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
    return image;
}

// A 300-tag summary, each tag with its own figures.
QString ManyTagsSummary() {
    QString many =
        QStringLiteral("Tags Found: 300\r\nActive Tags: 300\r\n--------------------\r\n");
    for (int i = 0; i < 300; ++i)
        many += QStringLiteral("%1 (%2 / %2)\r\n").arg(1000 + i).arg(i % 97);
    return many;
}

// Set up as the window sets up its Tags label, with another text shown first.
void SetUpAsTheTagsLabel(QLabel& label, int pixelSize) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    label.setFont(font);
    label.setTextFormat(Qt::PlainText);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label.setText(QStringLiteral("before"));
}

}  // namespace

void FrmVeltoraTest::paneFrameDrawsAsAGroupBox() {
    QWidget host;
    host.resize(420, 300);
    veltora::PaneFrame pane(QStringLiteral("Data"), &host);
    QGroupBox box(QStringLiteral("Data"), &host);
    pane.setGeometry(0, 0, 160, 120);
    box.setGeometry(200, 0, 160, 120);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    // The whole frame, then parts of it from what was drawn the first time (a label's
    // change repaints only the label's rectangle).
    for (const QRect& area : {QRect(0, 0, 160, 120), QRect(20, 30, 50, 40), QRect(0, 0, 60, 20),
                              QRect(130, 90, 30, 30)}) {
        QCOMPARE(Painted(pane, area), Painted(box, area));
    }
    // On a window's plain background the pane is opaque: the window is not drawn beneath
    // it, so it must look the same in the window as the box over the window's background.
    QVERIFY(pane.testAttribute(Qt::WA_OpaquePaintEvent));
    QCOMPARE(host.grab(pane.geometry()).toImage(), host.grab(box.geometry()).toImage());
    // A background that is no plain colour shows through it again.
    QPalette patterned = host.palette();
    patterned.setBrush(QPalette::Window, QBrush(Qt::red, Qt::Dense4Pattern));
    host.setPalette(patterned);
    QVERIFY(!pane.testAttribute(Qt::WA_OpaquePaintEvent));
    QCOMPARE(host.grab(pane.geometry()).toImage(), host.grab(box.geometry()).toImage());
    host.setPalette(QPalette());
    // Drawn again after a change of title, size or enabled state.
    pane.setTitle(QStringLiteral("Tags"));
    box.setTitle(QStringLiteral("Tags"));
    QCOMPARE(Painted(pane, QRect(0, 0, 160, 120)), Painted(box, QRect(0, 0, 160, 120)));
    pane.resize(190, 100);
    box.resize(190, 100);
    QCOMPARE(Painted(pane, QRect(0, 0, 190, 100)), Painted(box, QRect(0, 0, 190, 100)));
    pane.setEnabled(false);
    box.setEnabled(false);
    QCOMPARE(Painted(pane, QRect(0, 0, 190, 100)), Painted(box, QRect(0, 0, 190, 100)));
}

void FrmVeltoraTest::summaryLabelMeasuresAsALabel_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixelSize");
    const QString many = ManyTagsSummary();
    QTest::newRow("empty") << QString() << 12;
    QTest::newRow("one tag") << kOneTagSummary << 12;
    QTest::newRow("widest tag line")
        << QStringLiteral("9223372036854775807 (32767 / 32767)\r\n-9223372036854775808 (-1 / -1)")
        << 15;
    QTest::newRow("300 tags") << many << 12;
    QTest::newRow("300 tags, large font") << many << 24;
    QTest::newRow("reader bytes") << QString::fromLatin1("\x01\xff<b>x</b>&amp;\tX") << 12;
}

// The one measurement stands for QLabel's own size hints, so the pane scrolls exactly as
// far as a plain label's text reaches.
void FrmVeltoraTest::summaryLabelMeasuresAsALabel() {
    QFETCH(QString, text);
    QFETCH(int, pixelSize);
    veltora::SummaryLabel summary;
    QLabel label;
    for (QLabel* l : {static_cast<QLabel*>(&summary), &label}) {
        SetUpAsTheTagsLabel(*l, pixelSize);
        (void)l->sizeHint();  // measured once with another text: a change must be seen
        l->setText(text);
    }
    QCOMPARE(summary.sizeHint(), label.sizeHint());
    QCOMPARE(summary.minimumSizeHint(), label.sizeHint());
    QVERIFY(label.minimumSizeHint().width() <= summary.minimumSizeHint().width());

    // Lines measured for an earlier text count no more once they are gone, and those
    // still there are measured as before: the text less its widest line, then a line more.
    QStringList lines = text.split(QLatin1Char('\n'));
    const auto widest =
        std::max_element(lines.begin(), lines.end(), [&](const QString& a, const QString& b) {
            return label.fontMetrics().horizontalAdvance(a) <
                   label.fontMetrics().horizontalAdvance(b);
        });
    if (widest != lines.end()) lines.erase(widest);
    for (const QString& next : {lines.join(QLatin1Char('\n')),
                                lines.join(QLatin1Char('\n')) + QStringLiteral("\r\n77 (1 / 1)")}) {
        summary.setText(next);
        label.setText(next);
        QCOMPARE(summary.sizeHint(), label.sizeHint());
    }
}

// A summary shown from its rows measures as a plain label measures its text: lines of
// every shape (signs, lengths, the widest tag), more lines than the heights are checked
// over, in small and large fonts, and a summary that shrinks to its heading.
void FrmVeltoraTest::summaryLabelMeasuresASummaryAsALabel() {
    veltora::TagSummary wide;
    for (int i = 0; i < 300; ++i) {
        const std::int64_t tag = i % 3 == 0 ? -1 - i * 7919LL : 1000 + i * 104729LL;
        wide.active.push_back({tag, i % 5 == 0 ? -1 : i % 97, i % 7 == 0 ? -32768 : i % 89});
    }
    wide.active.push_back({INT64_MIN, -32768, -32768});
    wide.found = 400;
    wide.text = veltora::SummaryText(wide.found, wide.active);
    veltora::TagSummary none;
    none.found = 400;
    none.text = veltora::SummaryText(none.found, none.active);
    for (const int pixelSize : {11, 12, 24}) {
        veltora::SummaryLabel summary;
        QLabel label;
        for (QLabel* l : {static_cast<QLabel*>(&summary), &label})
            SetUpAsTheTagsLabel(*l, pixelSize);
        for (const veltora::TagSummary* shown : {&wide, &none, &wide}) {
            summary.ShowSummary(*shown);
            label.setText(QString::fromLatin1(shown->text.data(),
                                              static_cast<qsizetype>(shown->text.size())));
            QCOMPARE(summary.ShownText(), label.text());
            QVERIFY(summary.Shows(*shown));
            QCOMPARE(summary.sizeHint(), label.sizeHint());
        }
        // A text set afterwards is measured as such again.
        summary.setText(QStringLiteral("Tags Found: 1\r\n12 (3 / 3)"));
        label.setText(summary.text());
        QCOMPARE(summary.ShownText(), label.text());
        QVERIFY(!summary.Shows(wide));
        QCOMPARE(summary.sizeHint(), label.sizeHint());
    }
}

// Told to keep it (as while an accessibility client reads it), the label holds a
// summary's text, and writes a new summary over the last one's text only where nothing
// else holds that text: a copy taken of it stays as it was, and the new text is the new
// summary's. Otherwise it holds none.
void FrmVeltoraTest::summaryLabelLeavesAHeldTextAlone() {
    veltora::TagSummary first;
    first.active = {{12, 3, 3}, {-7, -1, 40}};
    first.found = 2;
    const std::string firstText = veltora::SummaryText(first.found, first.active);
    veltora::TagSummary second = first;
    second.active[0].strength = 9;
    const std::string secondText = veltora::SummaryText(second.found, second.active);
    const auto text = [](const std::string& bytes) {
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    veltora::SummaryLabel summary;
    SetUpAsTheTagsLabel(summary, 12);
    summary.SetTextKept(true);
    summary.ShowSummary(first);
    const QString held = summary.text();
    summary.ShowSummary(second);
    QCOMPARE(held, text(firstText));
    QCOMPARE(summary.text(), text(secondText));
    QVERIFY(summary.Shows(second));
    summary.SetTextKept(false);
    summary.ShowSummary(first);
    QVERIFY(summary.text().size() <= 1);
    QCOMPARE(summary.ShownText(), text(firstText));
    QVERIFY(summary.Shows(first));
}

void FrmVeltoraTest::summaryLabelPaintsAsALabel_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("summaryTags");  // > 0: a summary of that many tags, shown from its rows
    const QString many = ManyTagsSummary();
    QTest::newRow("one tag") << kOneTagSummary << 12 << 0;
    QTest::newRow("300 tags") << many << 12 << 0;
    QTest::newRow("300 tags, odd size") << many << 13 << 0;
    QTest::newRow("300 tags, large font") << many << 24 << 0;
    QTest::newRow("no line end") << QStringLiteral("Tags Found: 1\r\n12 (3 / 3)") << 15 << 0;
    QTest::newRow("reader bytes") << QString::fromLatin1("\x01\xff<b>x</b>&amp;\tX\r\n\r\nY") << 12
                                  << 0;
    QTest::newRow("summary of one tag") << QString() << 12 << 1;
    QTest::newRow("summary of 300 tags") << QString() << 12 << 300;
    QTest::newRow("summary of 300 tags, odd size") << QString() << 13 << 300;
    QTest::newRow("summary of 300 tags, large font") << QString() << 24 << 300;
}

// Only the exposed lines are drawn, and they look as a plain label draws them: all of the
// text, bands that cut lines through the middle, the end of a long list, a single row.
void FrmVeltoraTest::summaryLabelPaintsAsALabel() {
    QFETCH(QString, text);
    QFETCH(int, pixelSize);
    QFETCH(int, summaryTags);
    // Tags of each sign and length, the widest among them.
    veltora::TagSummary shown;
    for (int i = 0; i < summaryTags; ++i) {
        const std::int64_t tag = i % 3 == 0 ? -1 - i * 7919LL : 1000 + i * 104729LL;
        shown.active.push_back({tag, i % 5 == 0 ? -1 : i % 97, i % 7 == 0 ? -32768 : i % 89});
    }
    if (summaryTags > 1) shown.active.back() = {INT64_MIN, -32768, -32768};
    shown.found = summaryTags + 17;
    if (summaryTags > 0) {
        const std::string bytes = veltora::SummaryText(shown.found, shown.active);
        text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    veltora::SummaryLabel summary;
    QLabel label;
    for (QLabel* l : {static_cast<QLabel*>(&summary), &label}) {
        SetUpAsTheTagsLabel(*l, pixelSize);
        l->resize(200, 80);
        (void)Painted(*l, QRect(0, 0, 200, 80));  // laid out for another text first
        l->setText(text);
    }
    if (summaryTags > 0) {
        summary.ShowSummary(shown);
        // Drawn from the rows, without a copy of their text.
        QVERIFY(summary.text().size() <= 1);
        QCOMPARE(summary.ShownText(), text);
        QCOMPARE(summary.sizeHint(), label.sizeHint());
    }
    const QSize size = label.sizeHint() + QSize(7, 5);
    summary.resize(size);
    label.resize(size);
    const int third = size.height() / 3;
    std::vector<QRect> areas = {
        QRect(QPoint(), size),
        QRect(0, third + 3, size.width(), pixelSize * 5 / 2),
        QRect(5, size.height() - 4 * pixelSize - 1, size.width() - 9, 4 * pixelSize),
    };
    // Thin bands at every offset over two lines: each line's first and last rows.
    for (int y = third; y < third + 2 * pixelSize + 4 && y + 2 <= size.height(); ++y) {
        areas.emplace_back(0, y, size.width(), 1);
        areas.emplace_back(0, y, size.width(), 2);
    }
    for (bool enabled : {true, false}) {
        summary.setEnabled(enabled);
        label.setEnabled(enabled);
        for (const QRect& area : areas) {
            QVERIFY2(Painted(summary, area) == Painted(label, area),
                     qPrintable(QStringLiteral("area %1,%2 %3x%4, %5")
                                    .arg(area.x())
                                    .arg(area.y())
                                    .arg(area.width())
                                    .arg(area.height())
                                    .arg(enabled ? "enabled" : "disabled")));
        }
    }
}

QTEST_MAIN(FrmVeltoraTest)
#include "frm_veltora_test.moc"
