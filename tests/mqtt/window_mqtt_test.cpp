// The window publishing to a real broker: the window's intake and ticks feed the outlet.

#include "window/window_mqtt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "mqtt/mqtt_outlet.h"
#include "tests/support/fake_port_link.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_support.h"
#include "tests/support/window_driver.h"
#include "window/frm_veltora.h"
#include "window/status_strip.h"

using veltora::testing::FakePortLink;
using veltora::testing::TestBroker;
using veltora::testing::TestSubscriber;

namespace {

// Text that is malformed or is not a JSON object comes out as an empty object, so later lookups
// yield 0 or an empty string and the comparison fails instead of crashing.
QJsonObject Json(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

}  // namespace

// Qt Test finds its test functions through the meta-object: each private slot here is run as one
// test.
class WindowMqttTest : public QObject {
    Q_OBJECT

private slots:
    void publishesWhatTheWindowAccepts();
};

void WindowMqttTest::publishesWhatTheWindowAccepts() {
    QTemporaryDir dir;
    // Broker, subscriber and clock are declared ahead of the window, so on leaving the function
    // the window is destroyed before them.
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "win/#"));
    // The subscription must be confirmed before the window starts publishing, or the first
    // messages could pass unseen and the exact counts below would be wrong.
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);

    veltora::testing::FakeClock clock;
    auto owned = std::make_unique<FakePortLink>();
    // Taken before ownership moves into MakeWindow. Afterwards owned is null, and this reference
    // is the only handle for feeding bytes and pulling the plug.
    FakePortLink& link = *owned;
    veltora::SessionOptions options;
    veltora::MqttSettings settings;
    settings.broker.host = QStringLiteral("127.0.0.1");
    settings.broker.port = broker.Port();
    settings.topicPrefix = QStringLiteral("win");
    options.mqtt = settings;
    const auto owner = veltora::testing::MakeWindow(std::move(owned), clock, {}, options);
    veltora::frmVeltora& window = *owner;
    veltora::MonitorSession& session = window.Session();
    QVERIFY(window.Mqtt() != nullptr);
    veltora::WindowMqtt& mqtt = *window.Mqtt();

    QSignalSpy stateTexts(&mqtt, &veltora::WindowMqtt::stateTextChanged);
    // Nothing to publish under before the port is open.
    session.EverySecond();
    QCOMPARE(mqtt.StateText(), QStringLiteral("MQTT off"));
    window.SetPortText(QStringLiteral("/dev/ttyUSB7"));
    window.OpenPort();
    session.EverySecond();
    QCOMPARE(session.Mqtt()->TopicPrefix(), QStringLiteral("win"));
    QTRY_COMPARE_WITH_TIMEOUT(mqtt.StateText(), QStringLiteral("MQTT up, 0 dropped"), 5000);
    QCOMPARE(window.Status().Segment(QStringLiteral("mqtt")), QStringLiteral("MQTT up, 0 dropped"));
    QCOMPARE(stateTexts.back().front().toString(), QStringLiteral("MQTT up, 0 dropped"));

    // Two frames arrive in one chunk. The first is accepted as tag 12, frame 345, published
    // without its RX prefix. The second has x where a number belongs and is counted as an error,
    // hence one packet and one error below.
    link.Receive("RX: 12,345,3,0\n\rRX:  7 ,1,x,0\n\r");
    window.CheckBuffer();
    window.CheckTags();
    session.EverySecond();
    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report").size(), std::size_t{1}, 5000);
    const QJsonObject report = Json(sub.Payloads("/report").front());
    QCOMPARE(report.value("payload").toString(), QStringLiteral("12,345,3,0"));
    QCOMPARE(report.value("frame").toInt(), 345);
    // The two topics arrive as separate messages, so both are awaited before either is parsed.
    QTRY_VERIFY_WITH_TIMEOUT(!sub.Last("/tags").empty() && !sub.Last("/status").empty(), 5000);
    const QJsonObject tags = Json(sub.Last("/tags"));
    QCOMPARE(tags.value("found").toInt(), 1);
    QCOMPARE(tags.value("active").toArray().at(0).toObject().value("tag").toInt(), 12);
    QJsonObject status = Json(sub.Last("/status"));
    QCOMPARE(status.value("packets").toInt(), 1);
    QCOMPARE(status.value("errors").toInt(), 1);
    QCOMPARE(status.value("link").toString(), QStringLiteral("reading"));

    link.Unplug(QStringLiteral("pulled out"));
    session.EverySecond();
    // The payload is parsed anew at each poll, because the earlier "reading" status stays the last
    // one until the new message arrives.
    QTRY_COMPARE_WITH_TIMEOUT(Json(sub.Last("/status")).value("link").toString(),
                              QStringLiteral("gone"), 5000);
    // Put back, the reader is read again, and the broker is told so.
    link.PlugIn();
    session.EverySecond();
    QTRY_COMPARE_WITH_TIMEOUT(Json(sub.Last("/status")).value("link").toString(),
                              QStringLiteral("reading"), 5000);

    // Unchanged counters are not published again.
    const std::size_t statuses = sub.Payloads("/status").size();
    session.EverySecond();
    window.CheckTags();
    // Absence cannot be polled for, so a fixed wait gives an unwanted message time to arrive
    // before the counts are compared.
    QTest::qWait(300);
    QCOMPARE(sub.Payloads("/status").size(), statuses);
    // One message for the whole test: the ticks since the first tag list, and the second
    // CheckTags, added none.
    QCOMPARE(sub.Payloads("/tags").size(), std::size_t{1});

    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(
        stateTexts.back().front().toString().startsWith(QStringLiteral("MQTT down (")), 5000);
    // The reason inside the parentheses depends on how the connection broke, so only the opening,
    // the broker's address and the closing drop count are checked.
    const QString down = stateTexts.back().front().toString();
    QCOMPARE(window.Status().Segment(QStringLiteral("mqtt")), down);
    QVERIFY2(down.contains(QStringLiteral("MQTT broker 127.0.0.1:%1").arg(broker.Port())) &&
                 down.endsWith(QStringLiteral("), 0 dropped")),
             qPrintable(down));
}

// The moc include that follows is needed because a Q_OBJECT class is declared in this source file.
QTEST_MAIN(WindowMqttTest)
#include "window_mqtt_test.moc"
