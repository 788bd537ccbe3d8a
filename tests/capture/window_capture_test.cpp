// Session capture from the window: a session of the real window against veltora-sim
// captured and replayed, the context menu's Capture… and Stop capture, and what the window
// says when capturing stops by itself.

#include <sys/mount.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture/scenario_text.h"
#include "serial/tty_link.h"
#include "session/capture_control.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/session_files.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_support.h"
#include "tests/support/window_driver.h"
#include "tools/replay.h"
#include "window/capture_menu.h"
#include "window/frm_veltora.h"
#include "window/status_strip.h"

using veltora::CaptureMenu;
using veltora::frmVeltora;
using veltora::PacketLog;
using veltora::PortLink;
using veltora::testing::FakePortLink;
using veltora::testing::WindowDriver;

using veltora::testing::Joined;
using veltora::testing::Lines;
using veltora::testing::LogPayloads;
using veltora::testing::Slurp;

namespace {

using veltora::testing::StartSimulator;

// The texts a window's panes took, as veltora-replay prints them ("data ..." / "tags ..."),
// each kept only when it differs from the pane's text before: a label shows no difference
// between a text set again and one left alone.
class ShownTexts {
public:
    // Adds `text` shown in pane `kind` ("data" or "tags") when it is new there.
    void Shown(const std::string& kind, const std::string& text) {
        std::string& last = kind == "data" ? m_data : m_tags;
        if (text == last) return;
        last = text;
        m_lines.push_back(kind + " " + veltora::scenario::Escape(text));
    }
    // The same for veltora-replay's output; other lines are left out.
    static std::vector<std::string> FromReplay(const std::string& output) {
        ShownTexts shown;
        for (const std::string& line : Lines(output)) {
            const auto space = line.find(' ');
            const std::string kind = line.substr(0, space);
            if (kind != "data" && kind != "tags") continue;
            shown.Shown(kind, *veltora::scenario::Unescape(line.substr(space + 1)));
        }
        return shown.m_lines;
    }
    const std::vector<std::string>& Lines_() const { return m_lines; }

private:
    std::string m_data;
    std::string m_tags;
    std::vector<std::string> m_lines;
};

std::string Latin1(const QString& text) {
    return text.toLatin1().toStdString();
}

// Records what the window's panes show after each of its ticks: connected after the
// window's own handlers, so each runs once the tick has drawn.
struct PaneRecorder {
    void Watch(const WindowDriver& driver) {
        for (const char* timer : {"tmrCheckBuffer", "tmrCheckTags"}) {
            const bool data = std::strcmp(timer, "tmrCheckBuffer") == 0;
            connections.push_back(
                QObject::connect(driver.Get<QTimer>(timer), &QTimer::timeout, driver.window.get(),
                                 [this, &driver, data] {
                                     if (data) {
                                         shown.Shown("data", Latin1(driver.Data()));
                                     } else {
                                         shown.Shown("tags", Latin1(driver.Tags()));
                                     }
                                 }));
        }
    }
    void Stop() {
        for (const auto& c : connections) QObject::disconnect(c);
        connections.clear();
    }
    ShownTexts shown;
    std::vector<QMetaObject::Connection> connections;
};

// A window on a link driven by hand and a clock that moves only when told.
struct HandDriven : WindowDriver {
    HandDriven() {
        auto owned = std::make_unique<FakePortLink>();
        link = owned.get();
        window = veltora::testing::MakeWindow(std::move(owned), clock, veltora::LogPlace{});
    }
    CaptureMenu* Menu() const { return window->findChild<CaptureMenu*>(); }
    QAction* Action(const char* name) const { return Get<QAction>(name); }
    // One receive tick and one tag tick, 500 ms after the last, as the window shows them.
    void Ticks(ShownTexts& shown) {
        clock.Advance(500);
        window->CheckBuffer();
        shown.Shown("data", Latin1(Data()));
        window->CheckTags();
        shown.Shown("tags", Latin1(Tags()));
    }
    // The status strip's capture line.
    QString Strip() const {
        return window->Status().Segment(QLatin1String(veltora::kCaptureSegment));
    }
    FakePortLink* link = nullptr;
};

}  // namespace

class WindowCaptureTest : public QObject {
    Q_OBJECT
private slots:
    void realWindowSessionReplaysAsShown();
    void contextMenuStartsAndStopsACapture();
    void stoppingByItselfIsReportedOnce_data();
    void stoppingByItselfIsReportedOnce();
};

// The window on the real serial link, against veltora-sim sending damaged reports and
// pulling its line once, with "Log Data" switched off and on again; the capture armed
// before Open, as --capture arms it.
void WindowCaptureTest::realWindowSessionReplaysAsShown() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reader = dir.filePath(QStringLiteral("reader"));
    const QString capturePath = dir.filePath(QStringLiteral("session.scn"));
    const QString windowLog = dir.filePath(QStringLiteral("window.log"));
    const QString replayLog = dir.filePath(QStringLiteral("replay.log"));

    // Sends for 2.5 s, silent 1 s, unplugged about 1 s, then sends until the end.
    QProcess sim;
    QCOMPARE(
        StartSimulator(sim, {"--link", reader, "--bad", "10", "--unplug-every", "2.5", "--duration",
                             "7", "--tags", "6", "--period", "40", "--seed", "21", "--print-path"}),
        reader);

    veltora::SystemClock clock;
    auto link = std::make_unique<veltora::TtyLink>();
    link->SetRetryInterval(std::chrono::milliseconds(50));
    QSignalSpy lost(link.get(), &PortLink::linkLost);
    QSignalSpy restored(link.get(), &PortLink::linkRestored);
    WindowDriver driver;
    driver.window = veltora::testing::MakeWindow(std::move(link), clock,
                                                 veltora::LogPlaceAt(windowLog.toStdString()));
    driver.window->show();
    veltora::CaptureControl& capture = driver.window->Capture();
    QCOMPARE(capture.Start(capturePath, false), QString());
    QVERIFY(capture.Waiting());
    QVERIFY(!capture.Active());

    auto* chkLog = driver.Get<QCheckBox>("chkLog");
    chkLog->setChecked(true);
    PaneRecorder recorder;
    recorder.Watch(driver);
    auto* box = driver.Get<QLineEdit>("txtPort");
    box->clear();
    QTest::keyClicks(box, reader);
    QTest::mouseClick(driver.Get<QPushButton>("cmdOpen"), Qt::LeftButton);
    QVERIFY(capture.Active());
    QTimer::singleShot(1200, chkLog, [chkLog] { chkLog->click(); });
    QTimer::singleShot(1900, chkLog, [chkLog] { chkLog->click(); });

    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 2, 5000);  // the unplug and the end
    QCOMPARE(restored.count(), 1);
    QTest::qWait(600);  // a tag tick after the last reports
    capture.Stop();
    recorder.Stop();
    QVERIFY(chkLog->isChecked());
    QVERIFY(driver.Boxes().isEmpty());  // no failure was reported

    const QString last = QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed();
    const QRegularExpressionMatch sent =
        QRegularExpression(QStringLiteral("sent (\\d+) reports, (\\d+) intact")).match(last);
    QVERIFY2(sent.hasMatch(), qPrintable(last));
    QVERIFY2(sent.captured(2).toInt() < sent.captured(1).toInt(), "no damaged report was sent");
    QVERIFY(driver.window->Intake().lErrors() > 0);

    const std::string text = Slurp(capturePath);
    QVERIFY(text.rfind("# veltora capture ", 0) == 0);
    QVERIFY(text.find("\n# lost ") != std::string::npos);
    QVERIFY(text.find("\n# back\n") != std::string::npos);
    QVERIFY(text.find("\nlog off\n") != std::string::npos);
    QVERIFY(text.find("\nlog on\n") != std::string::npos);

    std::ostringstream out, err;
    QCOMPARE(veltora::replay::Run(text, replayLog.toStdString(), out, err), 0);
    QCOMPARE(err.str(), std::string());
    QVERIFY(recorder.shown.Lines_().size() > 20);
    QCOMPARE(Joined(ShownTexts::FromReplay(out.str())), Joined(recorder.shown.Lines_()));
    const std::vector<std::string> payloads = LogPayloads(windowLog);
    QVERIFY(payloads.size() > 10);
    // The log was off a while.
    QVERIFY(payloads.size() < static_cast<std::size_t>(sent.captured(2).toInt()));
    QVERIFY(LogPayloads(replayLog) == payloads);
}

void WindowCaptureTest::contextMenuStartsAndStopsACapture() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("menu.scn"));
    HandDriven m;
    QString answer;  // what the file dialog would give
    int asked = 0;
    QVERIFY(m.Menu() != nullptr);
    m.Menu()->SetFileChooser([&](QWidget* parent) {
        ++asked;
        if (parent != m.window.get()) return QString();
        return answer;
    });
    QAction* capture = m.Action("actCapture");
    QAction* stop = m.Action("actStopCapture");
    QVERIFY(capture != nullptr && stop != nullptr);
    QCOMPARE(m.window->contextMenuPolicy(), Qt::ActionsContextMenu);
    QVERIFY(m.window->actions().contains(capture));
    QVERIFY(!stop->isVisible());

    m.window->SetPortText(QStringLiteral("/dev/reader"));
    m.window->OpenPort();
    capture->trigger();  // cancelled
    QCOMPARE(asked, 1);
    QVERIFY(!m.window->Capture().Active());
    QVERIFY(!stop->isVisible());
    QVERIFY(!QFile::exists(path));

    ShownTexts shown;
    m.link->Receive("RX: 12,345,3,0\n\r");
    m.Ticks(shown);  // before the capture: not in it
    answer = path;
    capture->trigger();
    QVERIFY(m.window->Capture().Active());
    QVERIFY(stop->isVisible());
    // The size shown is the file's, updated at the ticks.
    const auto shownSize = [&] {
        return QStringLiteral("Capturing to %1: %2 B of 1.00 GiB")
            .arg(path)
            .arg(QFileInfo(path).size());
    };
    QCOMPARE(m.Strip(), shownSize());

    ShownTexts captured;
    m.link->Receive("RX: 12,346,5,0\n\rRX: 7,1,");
    m.Ticks(captured);
    m.link->Receive("2,0\n\rRX: bad\n\r");
    m.Ticks(captured);
    m.link->Unplug(QStringLiteral("Input/output error"));
    for (int i = 0; i < 8; ++i) m.Ticks(captured);  // tags age meanwhile
    m.link->PlugIn();
    m.link->Receive("RX: 7,2,4,1\n\r");
    m.Ticks(captured);
    QVERIFY(QFileInfo(path).size() > 200);
    QCOMPARE(m.Strip(), shownSize());

    stop->trigger();
    QVERIFY(!m.window->Capture().Active());
    QVERIFY(!stop->isVisible());
    QCOMPARE(m.Strip(), QString());
    m.link->Receive("RX: 99,1,1,0\n\r");
    m.Ticks(shown);  // after the stop: not in it either

    const std::string text = Slurp(path);
    QVERIFY(text.find("\n# lost Input/output error\n") != std::string::npos);
    QVERIFY(text.find("99,1,1,0") == std::string::npos);
    std::ostringstream out, err;
    QCOMPARE(veltora::replay::Run(text, "", out, err), 0);
    // The replay starts on an empty table, so it shows the counts from the capture's start:
    // the window's tag 12 was heard before it.
    const std::vector<std::string> replayed = ShownTexts::FromReplay(out.str());
    QCOMPARE(replayed.size(), captured.Lines_().size());
    QVERIFY(replayed.back().find("Tags Found: 2") != std::string::npos);
    QVERIFY(captured.Lines_().back().find("Tags Found: 2") != std::string::npos);
    QVERIFY(Joined(replayed).find("tags Tags Found: 2\\r\\nActive Tags: 0") != std::string::npos);
}

void WindowCaptureTest::stoppingByItselfIsReportedOnce_data() {
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<QString>("reason");
    QTest::newRow("size limit") << false << QStringLiteral("reached its size limit of 600 bytes");
    QTest::newRow("disk full") << true << QStringLiteral("No space left on device");
}

// Capturing stops, the window says why once (a message box) and keeps saying so on the
// strip, and the monitoring goes on.
void WindowCaptureTest::stoppingByItselfIsReportedOnce() {
    QFETCH(bool, fullDisk);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (!at.empty()) ::umount(at.c_str());
        }
    } unmount;
    if (fullDisk) {
        folder = dir.filePath(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(folder));
        if (::mount("veltora-capture", folder.toLocal8Bit().constData(), "tmpfs", 0,
                    "size=16k,mode=0700") != 0) {
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
        }
        unmount.at = folder.toStdString();
    }
    HandDriven m;
    QSignalSpy reported(m.window.get(), &frmVeltora::reported);
    m.window->Capture().SetMaxBytes(600);
    if (fullDisk) m.window->Capture().SetMaxBytes(veltora::kDefaultCaptureMaxBytes);
    m.Menu()->SetFileChooser([&](QWidget*) { return folder + QStringLiteral("/s.scn"); });
    m.window->OpenPort();
    m.Action("actCapture")->trigger();
    QVERIFY(m.window->Capture().Active());

    ShownTexts shown;
    int ticks = 0;
    for (; ticks < 400 && m.window->Capture().Active(); ++ticks) {
        for (int i = 0; i < 20; ++i) m.link->Receive("RX: 12,345,3,0\n\r");
        m.Ticks(shown);
    }
    QVERIFY(!m.window->Capture().Active());
    const double packets = m.window->Intake().dPackets();
    for (int i = 0; i < 3; ++i) {
        m.link->Receive("RX: 12,345,3,0\n\r");
        m.Ticks(shown);
    }
    QCOMPARE(m.window->Intake().dPackets(), packets + 3);  // monitoring goes on
    QTRY_COMPARE(reported.count(), 1);
    QTest::qWait(50);
    QCOMPARE(reported.count(), 1);
    const QString message = reported.first().first().toString();
    QVERIFY2(message.contains(reason), qPrintable(message));
    QCOMPARE(m.Strip(), message);
    QVERIFY(!m.Action("actStopCapture")->isVisible());
}

QTEST_MAIN(WindowCaptureTest)
#include "window_capture_test.moc"
