// What every link promises the session, run against the fake link the tests drive and the
// real link on a pseudo-terminal: a failed open names no device and reads nothing; an open
// names the device and reads what the reader sends; a reader pulled out is reported with
// its device; one put back is reported and read again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>
#include <string>
#include <utility>

#include "serial/port_link.h"
#include "serial/port_reader.h"
#include "serial/tty_link.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/pseudo_terminal.h"

using veltora::PortLink;

namespace {

constexpr int kWaitMs = 5000;

// A link and the reader behind it, as a test moves them.
class Harness {
public:
    virtual ~Harness() = default;
    virtual PortLink& Link() = 0;
    // A port text whose open succeeds, and the device it then names.
    virtual QString GoodPort() = 0;
    virtual QString Device() = 0;
    // A port text whose open fails.
    virtual QString BadPort() = 0;
    // The reader sends `bytes`; false when it could not.
    virtual bool Send(const std::string& bytes) = 0;
    virtual bool PullOut() = 0;
    virtual bool PutBack() = 0;
};

class FakeHarness final : public Harness {
public:
    PortLink& Link() override { return m_link; }
    QString GoodPort() override {
        m_link.FailOpenWith(QString());
        return Device();
    }
    QString Device() override { return QStringLiteral("/dev/ttyUSB4"); }
    QString BadPort() override {
        m_link.FailOpenWith(QStringLiteral("Cannot open /dev/ttyUSB9: no such device."));
        return QStringLiteral("/dev/ttyUSB9");
    }
    bool Send(const std::string& bytes) override {
        m_link.Receive(bytes);
        return true;
    }
    bool PullOut() override {
        m_link.Unplug(QStringLiteral("pulled out"));
        return true;
    }
    bool PutBack() override {
        m_link.PlugIn();
        return true;
    }

private:
    veltora::testing::FakePortLink m_link;
};

// The reader behind a by-id style name, so that it can go and come back under that name.
class PtyHarness final : public Harness {
public:
    PtyHarness() {
        m_link.SetRetryInterval(std::chrono::milliseconds(20));
        m_ok = m_dir.isValid() && Plug();
    }
    bool Ok() const { return m_ok; }
    PortLink& Link() override { return m_link; }
    QString GoodPort() override { return m_name; }
    QString Device() override { return m_name; }
    QString BadPort() override { return m_dir.filePath(QStringLiteral("no-such-reader")); }
    bool Send(const std::string& bytes) override { return m_pty->Write(bytes); }
    bool PullOut() override {
        m_pty->Close();
        return ::unlink(QFile::encodeName(m_name).constData()) == 0;
    }
    bool PutBack() override { return Plug(); }

private:
    bool Plug() {
        m_pty = std::make_unique<veltora::testing::Pty>();
        return m_pty->Open() && veltora::testing::PointLink(m_name, m_pty->Name());
    }

    QTemporaryDir m_dir;
    const QString m_name = m_dir.filePath(QStringLiteral("usb-reader-if00"));
    std::unique_ptr<veltora::testing::Pty> m_pty;
    veltora::TtyLink m_link;
    bool m_ok = false;
};

// Reads what the link holds until it has `want` bytes or the time is up.
std::string ReadUntil(PortLink& link, std::size_t want) {
    std::string got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < want && timer.elapsed() < kWaitMs) {
        if (link.InBufferCount() > 0) got += link.Input();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return got;
}

enum class Stage { OpenFails, OpenSucceeds, PulledOut, PutBack };

// Runs the probe on `device` as an unprivileged user (nobody, when the test runs as root;
// else as the user running the test); its output, and whether it opened, in `opened`.
QString ProbeAsUser(const QString& device, bool& opened) {
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = QStringLiteral(VELTORA_LINK_PROBE);
    if (::geteuid() == 0) {
        probe.start(QStringLiteral("setpriv"),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", program, device});
    } else {
        probe.start(program, {device});
    }
    opened = false;
    if (!probe.waitForFinished(10000)) return QStringLiteral("the probe did not finish");
    opened = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    return QString::fromLocal8Bit(probe.readAll()).trimmed();
}

bool WriteFile(const QString& path, const QByteArray& text, QFile::Permissions mode) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool written = f.write(text) == text.size();
    f.close();
    return written && f.setPermissions(mode);
}

QByteArray UucpPid(qint64 pid) {
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n';
}

enum class Held { None, Live, LiveAndOld, Dead, Empty, Unreadable, AgainAfterClose };

}  // namespace

Q_DECLARE_METATYPE(Stage)
Q_DECLARE_METATYPE(Held)

class LinkContractTest : public QObject {
    Q_OBJECT
private slots:
    void holds_data();
    void holds();
    void locksNeverOutliveTheirProcess_data();
    void locksNeverOutliveTheirProcess();
    void bytesQueuedAtAHangUpAreRead_data();
    void bytesQueuedAtAHangUpAreRead();
};

void LinkContractTest::holds_data() {
    QTest::addColumn<bool>("real");
    QTest::addColumn<Stage>("upTo");
    for (const bool real : {false, true}) {
        const char* kind = real ? "pty" : "fake";
        QTest::addRow("%s: open fails", kind) << real << Stage::OpenFails;
        QTest::addRow("%s: open succeeds", kind) << real << Stage::OpenSucceeds;
        QTest::addRow("%s: reader pulled out", kind) << real << Stage::PulledOut;
        QTest::addRow("%s: reader put back", kind) << real << Stage::PutBack;
    }
}

void LinkContractTest::holds() {
    QFETCH(bool, real);
    QFETCH(Stage, upTo);
    std::unique_ptr<Harness> h;
    if (real) {
        auto pty = std::make_unique<PtyHarness>();
        QVERIFY2(pty->Ok(), "no pseudo-terminal");
        h = std::move(pty);
    } else {
        h = std::make_unique<FakeHarness>();
    }
    PortLink& link = h->Link();
    QSignalSpy lost(&link, &PortLink::linkLost);
    QSignalSpy restored(&link, &PortLink::linkRestored);

    // Nothing is named before an open succeeds, nor after one fails.
    QVERIFY(link.DeviceName().isEmpty());
    link.SetCommPort(h->BadPort());
    QVERIFY(!link.PortOpen().isEmpty());
    QVERIFY2(link.DeviceName().isEmpty(), qPrintable(link.DeviceName()));
    QCOMPARE(link.InBufferCount(), std::int64_t{0});
    if (upTo == Stage::OpenFails) return;

    link.SetCommPort(h->GoodPort());
    QCOMPARE(link.PortOpen(), QString());
    QCOMPARE(link.DeviceName(), h->Device());
    const std::string first = "RX: 12,345,3,0\n\r";
    QVERIFY(h->Send(first));
    QCOMPARE(ReadUntil(link, first.size()), first);
    if (upTo == Stage::OpenSucceeds) return;

    QVERIFY(h->PullOut());
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kWaitMs);
    QCOMPARE(lost.front().front().toString(), h->Device());
    QVERIFY(!lost.front().back().toString().isEmpty());  // why it went
    // The device lost is still the one named: it is being tried again.
    QCOMPARE(link.DeviceName(), h->Device());
    QCOMPARE(link.InBufferCount(), std::int64_t{0});
    if (upTo == Stage::PulledOut) return;

    QVERIFY(h->PutBack());
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, kWaitMs);
    QCOMPARE(restored.front().front().toString(), h->Device());
    QCOMPARE(link.DeviceName(), h->Device());
    const std::string second = "RX: 12,346,4,0\n\r";
    QVERIFY(h->Send(second));
    QCOMPARE(ReadUntil(link, second.size()), second);
    QCOMPARE(lost.size(), 1);
}

void LinkContractTest::locksNeverOutliveTheirProcess_data() {
    QTest::addColumn<Held>("held");
    QTest::addColumn<bool>("opens");
    QTest::newRow("no lock") << Held::None << true;
    QTest::newRow("in use by a live process") << Held::Live << false;
    QTest::newRow("in use by a live process for an hour") << Held::LiveAndOld << false;
    QTest::newRow("a stale lock of a dead process") << Held::Dead << true;
    QTest::newRow("an empty lock") << Held::Empty << true;
    QTest::newRow("a lock that cannot be read") << Held::Unreadable << true;
    QTest::newRow("the same user again after a close") << Held::AgainAfterClose << true;
}

// Each case opens the device as an unprivileged user, while the lock files it meets belong
// to root (when the test runs as root, as CI does), so that a lock nobody but root could
// remove must not keep the user out either.
void LinkContractTest::locksNeverOutliveTheirProcess() {
    QFETCH(Held, held);
    QFETCH(bool, opens);
    if (held == Held::Unreadable && ::geteuid() != 0) {
        QSKIP("a lock the probe cannot read needs another user's file: run as root");
    }
    veltora::testing::Pty pty;
    QVERIFY(pty.Open());
    // The user may read the device, as a member of its group would.
    QVERIFY(::chmod(QFile::encodeName(pty.Name()).constData(), 0666) == 0);
    const QString lock = veltora::LockPath(pty.Name());
    QVERIFY(!lock.isEmpty());
    QFile::remove(lock);

    QProcess holder;  // a live process that holds the lock
    if (held == Held::Live || held == Held::LiveAndOld || held == Held::Unreadable) {
        holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(holder.waitForStarted());
        QVERIFY(WriteFile(lock, UucpPid(holder.processId()),
                          held == Held::Unreadable
                              ? QFile::ReadOwner | QFile::WriteOwner
                              : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        // Age is no sign of a stale lock: only a process that is gone is.
        if (held == Held::LiveAndOld) {
            const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0},
                                           {::time(nullptr) - 3600, 0}};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(lock).constData(), anHourAgo, 0) == 0);
        }
    } else if (held == Held::Dead) {
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId();
        QVERIFY(gone.waitForFinished());
        QVERIFY(
            WriteFile(lock, UucpPid(pid), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (held == Held::Empty) {
        QVERIFY(
            WriteFile(lock, QByteArray(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (held == Held::AgainAfterClose) {
        bool first = false;
        const QString said = ProbeAsUser(pty.Name(), first);
        QVERIFY2(first, qPrintable(said));
        QVERIFY2(!QFileInfo::exists(lock), "the lock file outlived its process");
    }

    bool opened = false;
    const QString said = ProbeAsUser(pty.Name(), opened);
    QVERIFY2(opened == opens, qPrintable(said));
    if (held == Held::Live || held == Held::LiveAndOld) {
        QVERIFY2(
            said.contains(QStringLiteral("in use by process %1 (sleep)").arg(holder.processId())),
            qPrintable(said));
    }
    if (held == Held::None || held == Held::AgainAfterClose) {
        QVERIFY2(!QFileInfo::exists(lock), "the lock file outlived its process");
    }
    holder.kill();
    holder.waitForFinished();
    QFile::remove(lock);
}

// The far end writes and hangs up 30 ms after its last write, well within one receive tick
// and with no quiet second before the unplug: what the kernel held when it hung up (which a
// hang-up throws away) must have been read by then, every byte of it, and handed over after
// the link reports the reader gone. Bytes still on their way into the kernel's input queue
// at the hang-up are lost whatever reads them, so the far end leaves them those 30 ms. Sent
// all at once or a report at a time at the line's pace, every byte must have left the
// kernel by then: a reader that let bytes gather between reads would lose the last of them.
void LinkContractTest::bytesQueuedAtAHangUpAreRead_data() {
    QTest::addColumn<int>("writes");  // the reports, in this many writes
    QTest::addColumn<int>("rounds");
    QTest::addRow("all at once") << 1 << 20;
    QTest::addRow("a report every 2 ms") << 100 << 5;
}

void LinkContractTest::bytesQueuedAtAHangUpAreRead() {
    QFETCH(int, writes);
    QFETCH(int, rounds);
    for (int round = 0; round < rounds; ++round) {
        veltora::testing::Pty pty;
        QVERIFY(pty.Open());
        veltora::TtyLink link;
        link.SetRetryInterval(std::chrono::milliseconds(50));
        QSignalSpy lost(&link, &PortLink::linkLost);
        link.SetCommPort(pty.Name());
        QCOMPARE(link.PortOpen(), QString());
        std::string sent;
        std::string pending;
        for (int i = 0; i < 100; ++i) {
            pending += "RX: " + std::to_string(i) + ",1,2,0\n\r";
            if (writes == 1 && i < 99) continue;
            QVERIFY(pty.Write(pending));
            sent += std::exchange(pending, {});
            if (writes > 1) QThread::msleep(2);
        }
        QThread::msleep(30);
        pty.Close();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kWaitMs);
        std::string got;
        while (link.InBufferCount() > 0) got += link.Input();
        QCOMPARE(got.size(), sent.size());
        QCOMPARE(got, sent);
    }
}

QTEST_GUILESS_MAIN(LinkContractTest)
#include "link_contract_test.moc"
