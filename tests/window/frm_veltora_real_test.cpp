// The window on the real tty link, reading pseudo-terminals typed into the port box,
// and the program's command line as the built program answers it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/command_line.h"
#include "serial/tty_link.h"
#include "tests/support/no_display.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/test_support.h"
#include "tests/support/window_driver.h"
#include "window/frm_veltora.h"
#include "window/status_strip.h"

using veltora::frmVeltora;
using veltora::PacketLog;
using veltora::PortLink;
using veltora::testing::Pty;
using veltora::testing::WindowDriver;

namespace {

constexpr int kDeadlineMs = 5000;

// One window on the real serial link, shown.
struct Monitor : WindowDriver {
    explicit Monitor(const veltora::SessionOptions& options = {}) {
        window = veltora::testing::MakeWindow(std::make_unique<veltora::TtyLink>(), clock,
                                              veltora::LogPlace{}, options);
        window->show();
    }
    // Types `port` into the port box as a user does and clicks Open.
    void OpenTyped(const QString& port) const {
        auto* box = Get<QLineEdit>("txtPort");
        box->clear();
        QTest::keyClicks(box, port);
        QTest::mouseClick(Get<QPushButton>("cmdOpen"), Qt::LeftButton);
    }
};

const QString kOneTagSummary =
    QStringLiteral("Tags Found: 1\r\nActive Tags: 1\r\n--------------------\r\n12 (3 / 3)\r\n");

}  // namespace

class FrmVeltoraRealTest : public QObject {
    Q_OBJECT
private slots:
    void readsAReaderThroughASymlink();
    void everyGoodReportAmongFiveFieldOnesIsLogged();
    void unpluggedReaderComesBack();
    void badPortsAreReportedAndTheWindowGoesOn_data();
    void badPortsAreReportedAndTheWindowGoesOn();
    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
    void aClosedPipeDoesNotKillIt();
};

void FrmVeltoraRealTest::readsAReaderThroughASymlink() {
    Pty reader;
    QVERIFY(reader.Open());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("reader"));
    QVERIFY(QFile::link(reader.Name(), link));

    Monitor m;
    m.OpenTyped(link);
    // Greyed only when the device opened.
    QVERIFY(!m.Get<QPushButton>("cmdOpen")->isEnabled());
    QVERIFY(!m.Get<QLineEdit>("txtPort")->isEnabled());
    QCOMPARE(m.Data(), QString());
    QCOMPARE(m.Tags(), QString());
    QCOMPARE(m.Get<PortLink>("oCom")->DeviceName(), link);

    // The report crosses the device in as many pieces as the system likes; the receive
    // tick shows it counted once all of it is there, the tag tick the tag after that.
    QVERIFY(reader.Write("RX: 12,345,3,0\n\r"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"),
                              kDeadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(m.Tags(), kOneTagSummary, kDeadlineMs);

    m.clock.Advance(4000);  // not heard for 4 s: gone quiet, still counted as found
    QTRY_COMPARE_WITH_TIMEOUT(
        m.Tags(), QStringLiteral("Tags Found: 1\r\nActive Tags: 0\r\n--------------------\r\n"),
        kDeadlineMs);

    QVERIFY(reader.Write("RX: 12,346,4,0\n\r"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 2\r\nData: 0\r\nErrors: 0"),
                              kDeadlineMs);
    // Heard again: active again.
    QTRY_VERIFY_WITH_TIMEOUT(
        m.Tags().startsWith(QStringLiteral("Tags Found: 1\r\nActive Tags: 1\r\n")), kDeadlineMs);
}

void FrmVeltoraRealTest::everyGoodReportAmongFiveFieldOnesIsLogged() {
    // A reader whose every other report has five fields, with "Log Data" on: once the bytes
    // are in and a tick has run, every good report is logged and only the incomplete one
    // at the end is held.
    constexpr int kGood = 20000;
    std::string stream;
    std::string expectedPayloads;
    for (int i = 0; i < kGood; ++i) {
        stream += "RX: " + std::to_string(i) + ",1,2,3,4\n\r";
        const std::string good = std::to_string(i) + "," + std::to_string(i % 100) + ",3,0";
        stream += "RX: " + good + "\n\r";
        expectedPayloads += good + "\n";
    }
    const std::string incomplete = "RX: 1,2";
    stream += incomplete;

    Pty reader;
    QVERIFY(reader.Open());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("veltora.log"));
    WindowDriver m;
    m.window = veltora::testing::MakeWindow(std::make_unique<veltora::TtyLink>(), m.clock,
                                            veltora::LogPlaceAt(logPath.toStdString()));
    m.window->show();
    m.Get<QCheckBox>("chkLog")->setChecked(true);
    auto* box = m.Get<QLineEdit>("txtPort");
    box->setText(reader.Name());
    QTest::mouseClick(m.Get<QPushButton>("cmdOpen"), Qt::LeftButton);
    QVERIFY(!m.IsLoaded());

    // Between ticks the intake never holds more than one report's bytes.
    std::size_t mostHeld = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this,
            [&] { mostHeld = std::max(mostHeld, m.window->Intake().sBuffer().HeldBytes()); });
    sampler.start(5);
    bool written = false;
    std::thread writer([&] { written = reader.Write(stream); });
    const veltora::PacketIntake& intake = m.window->Intake();
    QTRY_VERIFY_WITH_TIMEOUT(intake.dPackets() >= kGood, 30000);
    writer.join();
    QVERIFY(written);
    QCOMPARE(intake.dPackets(), static_cast<double>(kGood));
    QCOMPARE(intake.lErrors(), 0);
    QCOMPARE(intake.sBuffer().size(), static_cast<std::int64_t>(incomplete.size()));
    QVERIFY(intake.sBuffer().HeldBytes() <= incomplete.size());
    QVERIFY2(mostHeld <= 32, qPrintable(QString::number(mostHeld)));
    QVERIFY(m.Get<QCheckBox>("chkLog")->isChecked());

    // Every good report in the log, in order; nothing else.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    std::string logged;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const auto tab = line.indexOf('\t');
        if (tab < 0) continue;
        QVERIFY(line.endsWith('\r'));
        logged += line.mid(tab + 1).chopped(1).toStdString() + "\n";
    }
    QVERIFY(logged == expectedPayloads);
}

void FrmVeltoraRealTest::unpluggedReaderComesBack() {
    auto reader = std::make_unique<Pty>();
    QVERIFY(reader->Open());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("reader"));
    QVERIFY(QFile::link(reader->Name(), link));

    // --baud 9600: the reopened device is set to it too, and the strip says so.
    veltora::SessionOptions options;
    options.baud = 9600;
    Monitor m(options);
    m.OpenTyped(link);
    QVERIFY(reader->Write("RX: 12,345,3,0\n\r"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"),
                              kDeadlineMs);

    // The reader goes away; it comes back on another device, which the name now points at.
    reader->Close();
    const veltora::StatusStrip& strip = m.window->Status();
    const QString port = QString::fromLatin1(veltora::kPortSegment);
    QTRY_VERIFY_WITH_TIMEOUT(
        strip.Segment(port).startsWith(QStringLiteral("Reader %1 gone at ").arg(link)),
        kDeadlineMs);
    QVERIFY(m.Boxes().isEmpty());
    reader = std::make_unique<Pty>();
    QVERIFY(reader->Open());
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(reader->Name(), link));
    QTRY_COMPARE_WITH_TIMEOUT(strip.Segment(port), QStringLiteral("Reading %1, 9600 8N1").arg(link),
                              kDeadlineMs);
    termios line{};
    QVERIFY(::tcgetattr(reader->Slave(), &line) == 0);
    QCOMPARE(::cfgetispeed(&line), speed_t{B9600});

    QVERIFY(reader->Write("RX: 12,346,4,0\n\r"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 2\r\nData: 0\r\nErrors: 0"),
                              kDeadlineMs);
    QVERIFY(m.Get<QTimer>("tmrCheckBuffer")->isActive());
}

void FrmVeltoraRealTest::badPortsAreReportedAndTheWindowGoesOn_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("says");
    QTest::newRow("missing device")
        << QStringLiteral("/dev/veltora-no-such-reader") << QStringLiteral("no such device");
    QTest::newRow("number out of range")
        << QStringLiteral("40000") << QStringLiteral("out of range");
    QTest::newRow("not a terminal")
        << QStringLiteral("/dev/null") << QStringLiteral("not a serial device");
}

void FrmVeltoraRealTest::badPortsAreReportedAndTheWindowGoesOn() {
    QFETCH(QString, port);
    QFETCH(QString, says);
    // What the link itself says about this port.
    veltora::TtyLink probe;
    probe.SetCommPort(port);
    const QString expected = probe.PortOpen();
    QVERIFY2(expected.contains(says), qPrintable(expected));

    Monitor m;
    QVERIFY(QTest::qWaitForWindowExposed(m.window.get()));
    m.OpenTyped(port);
    QVERIFY(m.IsLoaded());
    QTRY_COMPARE_WITH_TIMEOUT(m.Boxes().size(), 1, kDeadlineMs);
    QCOMPARE(m.Boxes().front()->text(), expected);
    m.Boxes().front()->accept();
    QTRY_VERIFY_WITH_TIMEOUT(m.Boxes().isEmpty(), kDeadlineMs);
    QVERIFY(m.window->isVisible());

    // The same window then opens a reader.
    Pty reader;
    QVERIFY(reader.Open());
    m.OpenTyped(reader.Name());
    QVERIFY(!m.IsLoaded());
    QVERIFY(reader.Write("RX: 7,1,-5,0\n\r"));
    QTRY_COMPARE_WITH_TIMEOUT(m.Data(), QStringLiteral("Packets: 1\r\nData: 0\r\nErrors: 0"),
                              kDeadlineMs);
    QCoreApplication::processEvents();
    QVERIFY(m.Boxes().isEmpty());
}

void FrmVeltoraRealTest::helpAndVersionNeedNoDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                            << QStringLiteral("[options] [PORT]");
    QTest::newRow("-h with a port") << QStringList{QStringLiteral("7"), QStringLiteral("-h")} << 0
                                    << QStringLiteral("[options] [PORT]");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("veltora " VELTORA_VERSION "\n");
    QTest::newRow("--help-all") << QStringList{QStringLiteral("--help-all")} << 0
                                << QStringLiteral("platform <name>");
    QTest::newRow("--bogus") << QStringList{QStringLiteral("--bogus")} << 2
                             << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("help beside a bad option")
        << QStringList{QStringLiteral("--help"), QStringLiteral("--bogus")} << 2
        << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("a folder as the log")
        << QStringList{QStringLiteral("--log-file"), QStringLiteral("/tmp")} << 2
        << QStringLiteral("not a regular file");
}

void FrmVeltoraRealTest::helpAndVersionNeedNoDisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QProcess program;
    program.setProcessEnvironment(veltora::testing::NoDisplay());
    program.start(QStringLiteral(VELTORA_PROGRAM), arguments);
    QVERIFY(program.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == status, qPrintable(err));
    QVERIFY2((status == 0 ? out : err).contains(output), qPrintable(out + err));
}

// `veltora --version | head -c0`: the reader of standard output is gone before the program
// writes. A write then fails with EPIPE, which the program shrugs off; the signal that
// would come with it must not end it.
void FrmVeltoraRealTest::aClosedPipeDoesNotKillIt() {
    int ends[2];
    QVERIFY(::pipe(ends) == 0);
    ::close(ends[0]);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process does
        ::execl(VELTORA_PROGRAM, VELTORA_PROGRAM, "--version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "");
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_MAIN(FrmVeltoraRealTest)
#include "frm_veltora_real_test.moc"
