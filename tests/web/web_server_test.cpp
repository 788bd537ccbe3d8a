// The server in process, on a session fed through the byte-queue link: a live client that
// stops reading is dropped once its unsent messages pass the bound, one that reads is kept.

#include "web/web_server.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <memory>
#include <string>

#include "session/monitor_session.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/test_support.h"

using veltora::MonitorSession;
using veltora::WebLimits;
using veltora::WebServer;
using veltora::WebSettings;
using veltora::testing::FakeClock;
using veltora::testing::FakePortLink;

class WebServerTest : public QObject {
    Q_OBJECT
private slots:
    void dropsALiveClientThatStopsReading();
};

void WebServerTest::dropsALiveClientThatStopsReading() {
    FakeClock clock;
    auto owned = std::make_unique<FakePortLink>();
    FakePortLink* link = owned.get();
    MonitorSession session(clock, std::move(owned), veltora::LogPlace{});
    QCOMPARE(session.Open(QStringLiteral("/dev/ttyUSB0")), QString());
    WebLimits limits;
    limits.sendBuffer = 64 * 1024;
    WebServer server(session, WebSettings{}, limits);
    QCOMPARE(server.Listen(), QString());

    // A client that never reads: its socket takes one byte at a time, the kernel's buffer
    // as small as it may be.
    QTcpSocket stalled;
    stalled.setReadBufferSize(1);
    stalled.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY(stalled.waitForConnected(5000));
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.write(
        "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    // And one that reads everything.
    QWebSocket reading;
    int messages = 0;
    connect(&reading, &QWebSocket::textMessageReceived, this, [&messages] { ++messages; });
    reading.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/v1/events").arg(server.Port())));
    QTRY_COMPARE_WITH_TIMEOUT(server.LiveClients(), std::size_t{2}, 5000);

    // 500 tags whose strengths change at every tick: a live message of ~20 KB each tick.
    for (int tick = 0; tick < 3000 && server.Dropped() == 0; ++tick) {
        std::string reports;
        for (int tag = 1; tag <= 500; ++tag) {
            reports += "RX: " + std::to_string(tag) + "," + std::to_string(tick * 2 + 1) + "," +
                       std::to_string((tag + tick) % 100) + ",0\n\r";
        }
        link->Receive(reports);
        clock.Advance(500);
        session.CheckBuffer();
        session.CheckTags();
        QTest::qWait(2);  // the event loop between two ticks, where sockets are written
    }
    QCOMPARE(server.Dropped(), std::uint64_t{1});
    QTRY_COMPARE_WITH_TIMEOUT(server.LiveClients(), std::size_t{1}, 5000);
    // Its socket is closed and gone on the server's side (the kernel may still be sending
    // what it had taken, at the pace the client reads).
    QTRY_COMPARE_WITH_TIMEOUT(server.OpenSockets(), std::size_t{1}, 5000);
    QCOMPARE(reading.state(), QAbstractSocket::ConnectedState);
    QVERIFY(messages > 10);
}

QTEST_GUILESS_MAIN(WebServerTest)
#include "web_server_test.moc"
