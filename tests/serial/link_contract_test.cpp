// What every link promises the session, run against the fake link the tests drive and the
// real link on a pseudo-terminal: a failed open names no device and reads nothing; an open
// names the device and reads what the reader sends; a reader pulled out is reported with
// its device; one put back is reported and read again.

#include <unistd.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>

#include "serial/port_link.h"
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

}  // namespace

Q_DECLARE_METATYPE(Stage)

class LinkContractTest : public QObject {
    Q_OBJECT
private slots:
    void holds_data();
    void holds();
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

QTEST_GUILESS_MAIN(LinkContractTest)
#include "link_contract_test.moc"
