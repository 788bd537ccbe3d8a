// TtyLink on real pseudo-terminals: port names, open failures, byte transparency,
// and a reader pulled out and plugged in again behind a symbolic link.

#include "serial/tty_link.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intake/packet_intake.h"
#include "serial/port_lock.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/test_support.h"

using veltora::PacketIntake;
using veltora::PacketLog;
using veltora::TtyLink;
using veltora::testing::FakeClock;
using veltora::testing::Pty;

namespace {

constexpr int kWaitMs = 5000;
constexpr std::chrono::milliseconds kShortRetry{20};

std::string Report(std::int64_t tag, std::int64_t frame, int strength) {
    return "RX: " + std::to_string(tag) + "," + std::to_string(frame) + "," +
           std::to_string(strength) + ",0\n\r";
}

// A reader behind a /dev/serial/by-id style name, which a link that retries fast opens by
// that name, and the intake reading the link.
struct LinkedReader {
    // A new pseudo-terminal behind the name, as a reader plugged in; false when that failed.
    bool Plug() {
        pty = std::make_unique<Pty>();
        return dir.isValid() && pty->Open() && veltora::testing::PointLink(byId, pty->Name());
    }
    // The reader pulled out: its pseudo-terminal and its name go. False when the name stayed.
    bool Unplug() {
        pty->Close();
        return ::unlink(QFile::encodeName(byId).constData()) == 0;
    }
    // Opens the link on the name; the link's message, empty on success.
    QString Open() {
        link.SetRetryInterval(kShortRetry);
        link.SetCommPort(byId);
        return link.PortOpen();
    }

    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-reader-if00"));
    std::unique_ptr<Pty> pty;
    TtyLink link;
    QSignalSpy lost{&link, &TtyLink::linkLost};
    QSignalSpy restored{&link, &TtyLink::linkRestored};
    FakeClock clock;
    PacketIntake intake{clock, PacketLog(std::string())};
};

}  // namespace

class TtyLinkTest : public QObject {
    Q_OBJECT

private slots:
    void resolvesPortText_data();
    void resolvesPortText();
    void openFailureSaysWhatToDo_data();
    void openFailureSaysWhatToDo();
    void secondLinkOnSameDeviceIsInUse_data();
    void secondLinkOnSameDeviceIsInUse();
    void permissionDeniedSaysHowToGetAccess();
    void readsALockFilesOwner_data();
    void readsALockFilesOwner();
    void openSetsTheLine_data();
    void openSetsTheLine();
    void openRaisesDtrAndNotRts();
    void fullBufferHoldsTheWriterBack();
    void everyByteValuePassesUnchanged();
    void reportSplitOverSmallWritesIsCut_data();
    void reportSplitOverSmallWritesIsCut();
    void unplugAndReplugThroughLinkCarriesOn();
    void repeatedUnplugKeepsDescriptorsFlat();

private:
    // Feeds `bytes` to the link through the pseudo-terminal and waits until it has them all.
    static bool Deliver(const Pty& pty, TtyLink& link, const std::string& bytes) {
        const std::int64_t before = link.InBufferCount();
        if (!pty.Write(bytes)) return false;
        QElapsedTimer timer;
        timer.start();
        while (link.InBufferCount() < before + static_cast<std::int64_t>(bytes.size())) {
            if (timer.elapsed() > kWaitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
};

void TtyLinkTest::resolvesPortText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");  // a part of the message; empty on success

    QTest::newRow("first port") << "1"
                                << "/dev/ttyS0"
                                << "";
    QTest::newRow("fourth port") << "4"
                                 << "/dev/ttyS3"
                                 << "";
    QTest::newRow("half rounds to even, down") << "2.5"
                                               << "/dev/ttyS1"
                                               << "";
    QTest::newRow("half rounds to even, up") << "3.5"
                                             << "/dev/ttyS3"
                                             << "";
    QTest::newRow("spaces around") << "  7  "
                                   << "/dev/ttyS6"
                                   << "";
    QTest::newRow("highest port") << "32767"
                                  << "/dev/ttyS32766"
                                  << "";
    QTest::newRow("device name") << "ttyUSB0"
                                 << "/dev/ttyUSB0"
                                 << "";
    QTest::newRow("path kept") << "/dev/serial/by-id/x"
                               << "/dev/serial/by-id/x"
                               << "";
    QTest::newRow("relative path kept") << "./reader"
                                        << "./reader"
                                        << "";
    QTest::newRow("zero") << "0"
                          << ""
                          << "There is no port 0: port numbers start at 1";
    QTest::newRow("half rounds to zero") << "0.5"
                                         << ""
                                         << "There is no port 0";
    QTest::newRow("negative") << "-3"
                              << ""
                              << "There is no port -3: port numbers start at 1";
    QTest::newRow("above 16 bits") << "40000"
                                   << ""
                                   << "Port number 40000 is out of range";
    QTest::newRow("just above") << "32768"
                                << ""
                                << "out of range: port numbers go from 1 to 32767";
    QTest::newRow("exponent") << "1e9"
                              << ""
                              << "Port number 1e9 is out of range";
    QTest::newRow("nothing") << ""
                             << ""
                             << "No port given. Type a port number";
    QTest::newRow("only spaces") << "   "
                                 << ""
                                 << "No port given";
}

void TtyLinkTest::resolvesPortText() {
    QFETCH(QString, text);
    QFETCH(QString, device);
    QFETCH(QString, message);
    const veltora::PortResolution resolved = veltora::ResolvePort(text);
    QCOMPARE(resolved.device, device);
    if (message.isEmpty()) {
        QCOMPARE(resolved.error, QString());
    } else {
        QVERIFY2(resolved.error.contains(message), qPrintable(resolved.error));
        // Every refusal ends by saying what to type instead.
        QVERIFY2(resolved.error.contains(QStringLiteral("Type")), qPrintable(resolved.error));
    }
}

void TtyLinkTest::openFailureSaysWhatToDo_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing device") << "missing"
                                    << "no such device. Check that the reader is plugged in";
    QTest::newRow("missing name under /dev") << "missing-name"
                                             << "no such device";
    QTest::newRow("regular file") << "file"
                                  << "it is not a serial device. Type a port number";
    QTest::newRow("directory") << "directory"
                               << "it is not a serial device";
    QTest::newRow("port number out of range") << "range"
                                              << "out of range";
}

void TtyLinkTest::openFailureSaysWhatToDo() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString port;
    QString device;  // what the message must name
    if (kind == QLatin1String("missing")) {
        port = device = dir.filePath(QStringLiteral("gone"));
    } else if (kind == QLatin1String("missing-name")) {
        port = QStringLiteral("ttyVeltoraNoSuch9");
        device = QStringLiteral("/dev/ttyVeltoraNoSuch9");
    } else if (kind == QLatin1String("file")) {
        port = device = dir.filePath(QStringLiteral("plain.txt"));
        QFile file(port);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("RX: 1,2,3,0\n\r");
    } else if (kind == QLatin1String("directory")) {
        port = device = dir.path();
    } else {
        port = QStringLiteral("40000");
    }

    TtyLink link;
    link.SetCommPort(port);
    const QString error = link.PortOpen();
    QVERIFY2(error.contains(message), qPrintable(error));
    if (!device.isEmpty()) {
        QVERIFY2(error.startsWith(QStringLiteral("Cannot open %1: ").arg(device)),
                 qPrintable(error));
    }
    QVERIFY(!link.IsOpen());
    QCOMPARE(link.InBufferCount(), 0);
}

void TtyLinkTest::secondLinkOnSameDeviceIsInUse_data() {
    QTest::addColumn<bool>("otherName");
    QTest::newRow("same name") << false;
    QTest::newRow("other name for the device") << true;
}

void TtyLinkTest::secondLinkOnSameDeviceIsInUse() {
    QFETCH(bool, otherName);
    // Root too: exclusive mode does not bind root, but the lock file (named after the
    // device's real path) and the flock on the device do.
    Pty pty;
    QVERIFY(pty.Open());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString byId = dir.filePath(QStringLiteral("usb-reader-if00"));
    QVERIFY(veltora::testing::PointLink(byId, pty.Name()));
    TtyLink first;
    first.SetCommPort(pty.Name());
    QCOMPARE(first.PortOpen(), QString());
    QVERIFY(first.IsOpen());
    // One lock file for the device, whatever name it is opened by: its real path's.
    QCOMPARE(veltora::LockPath(byId), veltora::LockPath(pty.Name()));
    QVERIFY(veltora::LockPath(pty.Name())
                .endsWith(QStringLiteral("/LCK..") +
                          pty.Name().mid(5).replace(QLatin1Char('/'), QLatin1Char('_'))));
    QVERIFY(QFileInfo::exists(veltora::LockPath(pty.Name())));

    TtyLink second;
    second.SetCommPort(otherName ? byId : pty.Name());
    const QString error = second.PortOpen();
    // The holder is named: this very process.
    QVERIFY2(error.contains(QStringLiteral("it is in use by process %1 (").arg(::getpid())) &&
                 error.endsWith(QStringLiteral("Close that program and try again.")),
             qPrintable(error));
    QVERIFY(!second.IsOpen());

    // The refused second open leaves the first one working.
    QVERIFY(Deliver(pty, first, "abc"));
    QCOMPARE(first.Input(), std::string("abc"));
}

void TtyLinkTest::permissionDeniedSaysHowToGetAccess() {
    if (::geteuid() == 0) {
        QSKIP("running as root, which may open any device: permission denied cannot happen");
    }
    Pty pty;
    QVERIFY(pty.Open());
    // The pseudo-terminal belongs to this user, so taking its rights away is allowed.
    QVERIFY(::fchmod(pty.Slave(), 0) == 0);
    TtyLink link;
    link.SetCommPort(pty.Name());
    const QString error = link.PortOpen();
    QVERIFY2(
        error.contains(QStringLiteral("permission denied. Add your user to the 'dialout' group")),
        qPrintable(error));
    QVERIFY(!link.IsOpen());
}

void TtyLinkTest::readsALockFilesOwner_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("owner");  // 0: names no process
    QTest::newRow("ten digits and a newline") << QByteArray("      1234\n") << 1234;
    QTest::newRow("a bare number") << QByteArray("77") << 77;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("blanks only") << QByteArray("    \n") << 0;
    QTest::newRow("not a number") << QByteArray("pid\n") << 0;
    QTest::newRow("a number and more") << QByteArray("12 minicom\n") << 0;
    QTest::newRow("binary") << QByteArray("\xd2\x04\0\0", 4) << 0;
    QTest::newRow("too large") << QByteArray("99999999999\n") << 0;
}

void TtyLinkTest::readsALockFilesOwner() {
    QFETCH(QByteArray, text);
    QFETCH(int, owner);
    QCOMPARE(static_cast<int>(veltora::LockOwner(text.toStdString())), owner);
}

void TtyLinkTest::openSetsTheLine_data() {
    QTest::addColumn<qint64>("baud");  // 0: not set, the default
    QTest::addColumn<uint>("speed");
    // The ends of the range and one between; the line starts at 9600, so none is left as found.
    QTest::newRow("default") << qint64{0} << uint{B115200};
    QTest::newRow("50") << qint64{50} << uint{B50};
    QTest::newRow("230400") << qint64{230400} << uint{B230400};
    QTest::newRow("4000000") << qint64{4000000} << uint{B4000000};
}

void TtyLinkTest::openSetsTheLine() {
    QFETCH(qint64, baud);
    QFETCH(uint, speed);
    Pty pty;
    QVERIFY(pty.Open());
    // Everything the link must set starts out otherwise, so a setting left out shows.
    termios before{};
    QVERIFY(::tcgetattr(pty.Slave(), &before) == 0);
    before.c_cflag =
        (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
    before.c_iflag |= IXON | IXOFF | IXANY;
    before.c_lflag |= ICANON | ECHO;
    QVERIFY(::cfsetispeed(&before, B9600) == 0 && ::cfsetospeed(&before, B9600) == 0);
    QVERIFY(::tcsetattr(pty.Slave(), TCSANOW, &before) == 0);

    std::vector<termios> applied;
    veltora::PortSetup setup;
    setup.setAttributes = [&applied](int fd, const termios& settings) {
        applied.push_back(settings);
        return veltora::PortSetup::SetAttributes(fd, settings);
    };
    TtyLink link;
    link.SetPortSetup(setup);
    if (baud != 0) link.SetBaud(baud);
    link.SetCommPort(pty.Name());
    QCOMPARE(link.PortOpen(), QString());
    QCOMPARE(applied.size(), std::size_t{1});

    termios held{};
    QVERIFY(::tcgetattr(pty.Slave(), &held) == 0);
    for (const termios& t : {applied.front(), held}) {
        QCOMPARE(uint{::cfgetispeed(&t)}, speed);
        QCOMPARE(uint{::cfgetospeed(&t)}, speed);
    }
    struct Setting {
        const char* name;
        bool (*right)(const termios&);
        bool ptyKeeps;  // a pseudo-terminal forces 8 data bits without parity
    };
    const Setting settings[] = {
        {"8 data bits", [](const termios& t) { return (t.c_cflag & CSIZE) == CS8; }, false},
        {"no parity", [](const termios& t) { return (t.c_cflag & PARENB) == 0; }, false},
        {"1 stop bit", [](const termios& t) { return (t.c_cflag & CSTOPB) == 0; }, true},
        {"no RTS/CTS", [](const termios& t) { return (t.c_cflag & CRTSCTS) == 0; }, true},
        {"no XON/XOFF", [](const termios& t) { return (t.c_iflag & (IXON | IXOFF | IXANY)) == 0; },
         true},
        {"receiver on", [](const termios& t) { return (t.c_cflag & CREAD) != 0; }, true},
        // No line editing or echo, which would hold bytes back or write to the reader.
        {"raw", [](const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }, true},
    };
    for (const Setting& setting : settings) {
        QVERIFY2(setting.right(applied.front()), setting.name);
        if (setting.ptyKeeps) QVERIFY2(setting.right(held), setting.name);
    }

    // Closed, the line is as it was found: the next program gets its own settings back.
    link.SetCommPort(QStringLiteral("/nonexistent/tty"));
    QVERIFY(!link.PortOpen().isEmpty());  // closes the open device first
    termios after{};
    QVERIFY(::tcgetattr(pty.Slave(), &after) == 0);
    QCOMPARE(::cfgetispeed(&after), B9600);
    QCOMPARE(after.c_cflag & CSTOPB, tcflag_t{CSTOPB});
    QCOMPARE(after.c_lflag & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
    QCOMPARE(after.c_iflag & (IXON | IXOFF | IXANY), tcflag_t{IXON | IXOFF | IXANY});
}

void TtyLinkTest::openRaisesDtrAndNotRts() {
    struct LineCall {
        dev_t device;
        int line;
        bool raised;
    };
    std::vector<LineCall> calls;
    LinkedReader r;
    veltora::PortSetup setup;
    setup.setModemLine = [&calls](int fd, int line, bool raised) {
        struct stat st {};
        calls.push_back({::fstat(fd, &st) == 0 ? st.st_rdev : dev_t{}, line, raised});
        return veltora::PortSetup::SetModemLine(fd, line, raised);
    };
    r.link.SetPortSetup(setup);
    const auto device = [](const Pty& pty) {
        struct stat st {};
        return ::fstat(pty.Slave(), &st) == 0 ? st.st_rdev : dev_t{};
    };
    // Each open of a device, the first and the one after a replug, raises DTR on it and
    // lowers RTS; "" when so, else what was wrong.
    const auto linesSet = [&](std::size_t from, dev_t on) -> QString {
        if (calls.size() != from + 2) return QStringLiteral("%1 calls").arg(calls.size());
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (calls[i].device != on) return QStringLiteral("another device");
        }
        if (calls[from].line != TIOCM_DTR || !calls[from].raised) return QStringLiteral("DTR");
        if (calls[from + 1].line != TIOCM_RTS || calls[from + 1].raised) {
            return QStringLiteral("RTS");
        }
        return QString();
    };

    QVERIFY(r.Plug());
    QCOMPARE(r.Open(), QString());
    QCOMPARE(linesSet(0, device(*r.pty)), QString());

    QVERIFY(r.Unplug());
    QTRY_COMPARE_WITH_TIMEOUT(r.lost.count(), 1, kWaitMs);
    QCOMPARE(calls.size(), std::size_t{2});
    QVERIFY(r.Plug());
    QTRY_COMPARE_WITH_TIMEOUT(r.restored.count(), 1, kWaitMs);
    QCOMPARE(linesSet(2, device(*r.pty)), QString());
}

void TtyLinkTest::fullBufferHoldsTheWriterBack() {
    constexpr std::size_t kLimit = 4096;
    constexpr std::size_t kTotal = 1024 * 1024;  // far more than a pseudo-terminal holds
    Pty pty;
    QVERIFY(pty.Open());
    TtyLink link;
    link.SetReadLimit(kLimit);
    link.SetCommPort(pty.Name());
    QCOMPARE(link.PortOpen(), QString());

    std::string sent(kTotal, '\0');
    for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::atomic<std::size_t> written{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (std::size_t at = 0; at < kTotal && !writeFailed; at += 4096) {
            writeFailed = !pty.Write(std::string_view(sent).substr(at, 4096));
            if (!writeFailed) written = std::min(at + 4096, kTotal);
        }
        writerDone = true;
    });
    // Should the test fail half-way, the bytes are taken until the writer is through.
    struct Finish {
        TtyLink& link;
        std::thread& writer;
        std::atomic<bool>& done;
        ~Finish() {
            for (int i = 0; i < 20'000 && !done; ++i) {
                (void)link.Input();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            writer.join();
        }
    } finish{link, writer, writerDone};

    // Nobody takes the bytes: the link fills its buffer and stops there, and the writer
    // waits with most of its bytes unwritten.
    QTRY_COMPARE_WITH_TIMEOUT(link.InBufferCount(), std::int64_t{kLimit}, kWaitMs);
    QTest::qWait(200);
    QCOMPARE(link.InBufferCount(), std::int64_t{kLimit});
    QVERIFY2(written.load() < kTotal / 2, qPrintable(QString::number(written.load())));

    // Taken tick by tick, every byte arrives once, in order.
    std::string received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < kTotal && timer.elapsed() < 4 * kWaitMs) {
        QVERIFY(link.InBufferCount() <= std::int64_t{kLimit});
        received += link.Input();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QVERIFY(!writeFailed.load());
    QCOMPARE(received.size(), kTotal);
    QVERIFY(received == sent);
}

void TtyLinkTest::everyByteValuePassesUnchanged() {
    Pty pty;
    QVERIFY(pty.Open());
    TtyLink link;
    link.SetCommPort(pty.Name());
    QCOMPARE(link.PortOpen(), QString());

    // Every value upwards, then downwards, then line ends in every pairing a terminal
    // might translate or swallow.
    std::string sent;
    for (int i = 0; i < 256; ++i) sent += static_cast<char>(i);
    for (int i = 255; i >= 0; --i) sent += static_cast<char>(i);
    sent += std::string_view("\r\n\n\r\r\r\n\n\x00\x04\x11\x13\x03\x1a\x7f", 15);
    QVERIFY(pty.Write(sent));

    std::string received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < sent.size() && timer.elapsed() < kWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (link.InBufferCount() > 0) received += link.Input();
    }
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QCOMPARE(link.InBufferCount(), 0);
    QCOMPARE(link.Input(), std::string());
}

void TtyLinkTest::reportSplitOverSmallWritesIsCut_data() {
    QTest::addColumn<int>("piece");
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("two bytes") << 2;
    QTest::newRow("three bytes") << 3;
    QTest::newRow("seven bytes") << 7;
}

void TtyLinkTest::reportSplitOverSmallWritesIsCut() {
    QFETCH(int, piece);
    Pty pty;
    QVERIFY(pty.Open());
    TtyLink link;
    link.SetCommPort(pty.Name());
    QCOMPARE(link.PortOpen(), QString());
    FakeClock clock;
    PacketIntake intake(clock, PacketLog(std::string()));

    // A CR LF and a lone LF end nothing: the middle report runs on to the LF CR and has
    // two bad fields; the third is whole again.
    const std::string first = Report(4711, 65535, 87);
    const std::string second = "RX: 12,\r\n9,\n8,1\n\r";
    const std::string third = Report(13, 5, 33);
    const std::string stream = first + second + third;
    const auto step = static_cast<std::size_t>(piece);
    for (std::size_t at = 0; at < stream.size(); at += step) {
        QVERIFY(Deliver(pty, link, stream.substr(at, step)));
        intake.CheckBuffer(link, false);
        // Each report counts the moment its CR arrives, not before.
        const std::size_t end = std::min(at + step, stream.size());
        const double packets =
            (end >= first.size() ? 1.0 : 0.0) + (end == stream.size() ? 1.0 : 0.0);
        QCOMPARE(intake.dPackets(), packets);
        QCOMPARE(intake.lErrors(), end >= first.size() + second.size() ? 2 : 0);
    }
    QCOMPARE(intake.rsTags().RecordCount(), std::size_t{2});
    const veltora::TagRecord* row = intake.rsTags().Find(4711);
    QVERIFY(row != nullptr);
    QCOMPARE(row->Frame, std::int64_t{65535});
    QCOMPARE(row->MaxStrength, std::int16_t{87});
    QVERIFY(intake.rsTags().Find(12) == nullptr);
    QVERIFY(intake.rsTags().Find(13) != nullptr);
    QCOMPARE(intake.sBuffer().size(), 0);
}

void TtyLinkTest::unplugAndReplugThroughLinkCarriesOn() {
    LinkedReader r;
    QVERIFY(r.Plug());
    QCOMPARE(r.Open(), QString());
    QCOMPARE(r.link.DeviceName(), r.byId);
    TtyLink& link = r.link;
    PacketIntake& intake = r.intake;

    QVERIFY(Deliver(*r.pty, link, Report(101, 1, 60) + Report(202, 7, 40)));
    intake.CheckBuffer(link, false);
    QCOMPARE(intake.dPackets(), 2.0);

    // A report arrives and the reader is pulled out before the tick takes it.
    QVERIFY(Deliver(*r.pty, link, Report(101, 2, 61)));
    QVERIFY(r.Unplug());
    QTRY_COMPARE_WITH_TIMEOUT(r.lost.count(), 1, kWaitMs);
    QCOMPARE(r.lost.at(0).at(0).toString(), r.byId);
    QVERIFY2(r.lost.at(0).at(1).toString().contains(QStringLiteral("disconnected")),
             qPrintable(r.lost.at(0).at(1).toString()));
    QVERIFY(!link.IsOpen());

    // While it is gone the link only retries now and then: far from a busy loop.
    QElapsedTimer wall;
    wall.start();
    const std::int64_t cpuBefore = veltora::testing::ProcessCpuNs();
    QTest::qWait(1000);
    const std::int64_t cpu = veltora::testing::ProcessCpuNs() - cpuBefore;
    const std::int64_t elapsed = wall.nsecsElapsed();
    QVERIFY2(
        cpu * 5 < elapsed,
        qPrintable(
            QStringLiteral("%1 ms CPU in %2 ms").arg(cpu / 1'000'000).arg(elapsed / 1'000'000)));
    QCOMPARE(r.lost.count(), 1);
    QCOMPARE(r.restored.count(), 0);

    // What came before the loss is still handed over.
    intake.CheckBuffer(link, false);
    QCOMPARE(intake.dPackets(), 3.0);
    QCOMPARE(link.InBufferCount(), 0);

    // Plugged in again: a new pseudo-terminal behind the same name.
    QVERIFY(r.Plug());
    QTRY_COMPARE_WITH_TIMEOUT(r.restored.count(), 1, kWaitMs);
    QCOMPARE(r.restored.at(0).at(0).toString(), r.byId);
    QVERIFY(link.IsOpen());

    QVERIFY(Deliver(*r.pty, link, Report(101, 3, 62) + Report(303, 9, 50)));
    intake.CheckBuffer(link, false);
    // Nothing was reset: the counters and the rows carry on.
    QCOMPARE(intake.dPackets(), 5.0);
    QCOMPARE(intake.lErrors(), 0);
    QCOMPARE(intake.rsTags().RecordCount(), std::size_t{3});
    QCOMPARE(intake.rsTags().Rows().front().TagID, std::int64_t{101});
    QCOMPARE(intake.rsTags().Find(101)->Frame, std::int64_t{3});
    QCOMPARE(r.lost.count(), 1);
}

void TtyLinkTest::repeatedUnplugKeepsDescriptorsFlat() {
    constexpr int kCycles = 20;
    LinkedReader r;
    QVERIFY(r.Plug());
    QCOMPARE(r.Open(), QString());

    const int descriptors = veltora::testing::OpenDescriptors();
    QVERIFY(descriptors > 0);
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        QVERIFY(Deliver(*r.pty, r.link, Report(77, cycle, 50)));
        r.intake.CheckBuffer(r.link, false);
        QCOMPARE(r.intake.dPackets(), static_cast<double>(cycle));

        QVERIFY(r.Unplug());
        QTRY_COMPARE_WITH_TIMEOUT(r.lost.count(), cycle, kWaitMs);
        QVERIFY(r.Plug());
        QTRY_COMPARE_WITH_TIMEOUT(r.restored.count(), cycle, kWaitMs);
        QCOMPARE(veltora::testing::OpenDescriptors(), descriptors);
    }
    QCOMPARE(r.lost.count(), kCycles);
    QCOMPARE(r.intake.rsTags().Find(77)->Frame, std::int64_t{kCycles});
}

QTEST_GUILESS_MAIN(TtyLinkTest)
#include "tty_link_test.moc"
