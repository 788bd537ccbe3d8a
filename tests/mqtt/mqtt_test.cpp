// Publishing to a real broker: Debian's mosquitto started here on a free loopback port.

#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_json.h"
#include "mqtt/mqtt_outlet.h"
#include "mqtt/mqtt_settings.h"
#include "names/tag_names.h"
#include "tests/support/no_display.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_support.h"

using veltora::testing::Received;
using veltora::testing::TestBroker;
using veltora::testing::TestSubscriber;

namespace {

using veltora::testing::StartSimulator;

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// The payloads of report messages, in order, with a message the broker was sent twice (a
// resend after a lost connection, allowed at QoS 1) kept once.
QStringList ReportPayloads(const std::vector<std::string>& reports) {
    QStringList payloads;
    QSet<QString> seen;
    for (const std::string& json : reports) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
        const QString payload = o.value(QStringLiteral("payload")).toString();
        if (seen.contains(payload)) continue;
        seen.insert(payload);
        payloads << payload;
    }
    return payloads;
}

// The headless program with no display in its environment.
void StartMonitor(QProcess& monitor, const QStringList& arguments) {
    monitor.setProcessEnvironment(veltora::testing::NoDisplay());
    monitor.start(QStringLiteral(VELTORA_PATH), QStringList{"--headless"} + arguments);
}

bool Run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
bool MakeCertificates(const QString& dir, const QString& caName) {
    const QString ca = dir + "/" + caName;
    QFile ext(dir + "/server.ext");
    if (!ext.open(QIODevice::WriteOnly)) return false;
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    return Run("openssl", QStringList{"req", "-x509"} + key +
                              QStringList{"-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
                                          "-subj", "/CN=Veltora test CA " + caName}) &&
           Run("openssl", QStringList{"req"} + key +
                              QStringList{"-keyout", dir + "/server.key", "-out",
                                          dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
           Run("openssl", {"x509", "-req", "-in", dir + "/server.csr", "-CA", ca + ".crt", "-CAkey",
                           ca + ".key", "-CAcreateserial", "-out", dir + "/server.crt", "-days",
                           "2", "-extfile", ext.fileName()});
}

veltora::MqttConnection Loopback(quint16 port, const std::string& prefix) {
    veltora::MqttConnection c;
    c.host = "127.0.0.1";
    c.port = port;
    c.topicPrefix = prefix;
    return c;
}

veltora::MqttLimits QuickRetries() {
    veltora::MqttLimits limits;
    limits.firstRetry = std::chrono::milliseconds(100);
    limits.lastRetry = std::chrono::milliseconds(400);
    return limits;
}

}  // namespace

class MqttTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void parsesBrokerUrls_data();
    void parsesBrokerUrls();
    void namesTheDefaultTopic();
    void writesReportsAsJson();
    void publishesPresenceEventsNotRetained();
    void writesTagsAndStatusAsJson();

    void publishesTheTagsHeardEachSecondWhileReading();
    void publishesExactlyTheReportsSent();
    void resumesAfterTheBrokerRestarts();
    void dropsTheOldestOverTheCap();
    void confirmsEveryReportAcrossARestart();
    void sendsABurstInOrderAndOfflineLast();
    void explainsARefusedLogin();
    void explainsATlsFailureAndTrustsTheGivenCa();
    void lastWillSaysOfflineWhenKilled();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
    void namesItsTopicAfterThisMachine();
    void keepsStatusAndTagsForLateSubscribersAndAForgetfulBroker();
    void waitsLongerAfterEachFailureUpToItsLimitAndStartsOverOnceUp();

private:
    QTemporaryDir m_files;  // for the files the bad options name
};

void MqttTest::initTestCase() {
    // A zone with an offset, so the times show it.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
}

void MqttTest::parsesBrokerUrls_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("error");  // a piece of the message; empty when valid

    QTest::newRow("plain") << "mqtt://broker.local" << false << "broker.local" << 1883 << ""
                           << "";
    QTest::newRow("tls default port") << "mqtts://broker" << true << "broker" << 8883 << ""
                                      << "";
    QTest::newRow("user and port")
        << "mqtt://door7@10.0.0.2:1884/" << false << "10.0.0.2" << 1884 << "door7"
        << "";
    QTest::newRow("ipv6") << "mqtt://[::1]:1999" << false << "::1" << 1999 << ""
                          << "";
    QTest::newRow("password refused") << "mqtt://door7:s3cret@broker" << false << "" << 0 << ""
                                      << "password in the URL is refused";
    QTest::newRow("empty password refused") << "mqtt://door7:@broker" << false << "" << 0 << ""
                                            << "password in the URL is refused";
    QTest::newRow("other scheme") << "http://broker" << false << "" << 0 << ""
                                  << "must be mqtt://";
    QTest::newRow("no host") << "mqtt://:1883" << false << "" << 0 << ""
                             << "host is missing";
    QTest::newRow("port zero") << "mqtt://broker:0" << false << "" << 0 << ""
                               << "from 1 to 65535";
    QTest::newRow("port too big") << "mqtt://broker:65536" << false << "" << 0 << ""
                                  << "from 1 to 65535";
    QTest::newRow("port signed") << "mqtt://broker:+80" << false << "" << 0 << ""
                                 << "from 1 to 65535";
    QTest::newRow("empty port") << "mqtt://broker:" << false << "" << 0 << ""
                                << "from 1 to 65535";
    QTest::newRow("path") << "mqtt://broker/site" << false << "" << 0 << ""
                          << "no path";
    QTest::newRow("bare ipv6") << "mqtt://::1" << false << "" << 0 << ""
                               << "in brackets";
    QTest::newRow("empty user") << "mqtt://@broker" << false << "" << 0 << ""
                                << "user before '@' is empty";
}

void MqttTest::parsesBrokerUrls() {
    QFETCH(QString, url);
    QFETCH(bool, tls);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, error);
    QString message;
    const auto broker = veltora::ParseBrokerUrl(url, message);
    if (!error.isEmpty()) {
        QVERIFY(!broker);
        QVERIFY2(message.contains(error), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("s3cret")), qPrintable(message));
        return;
    }
    QVERIFY2(broker, qPrintable(message));
    QCOMPARE(broker->tls, tls);
    QCOMPARE(broker->host, host);
    QCOMPARE(int(broker->port), port);
    QCOMPARE(broker->user, user);
}

void MqttTest::namesTheDefaultTopic() {
    QCOMPARE(veltora::DefaultTopicPrefix("gate", "/dev/ttyUSB0"),
             QStringLiteral("veltora/gate/ttyUSB0"));
    QCOMPARE(veltora::DefaultTopicPrefix("gate", "/dev/serial/by-id/usb-A+B#1-port0"),
             QStringLiteral("veltora/gate/usb-A_B_1-port0"));
    QCOMPARE(veltora::DefaultTopicPrefix("a/b+c", "ttyS0"), QStringLiteral("veltora/a_b_c/ttyS0"));
    QVERIFY(!veltora::TopicPrefixProblem("site/#").isEmpty());
    QVERIFY(!veltora::TopicPrefixProblem("site/").isEmpty());
    QVERIFY(veltora::TopicPrefixProblem("site/door 7").isEmpty());
}

void MqttTest::writesReportsAsJson() {
    // 2026-12-22 10:42:13.123 in Berlin (UTC+1).
    constexpr std::int64_t kWinterMs = 1797932533123;
    veltora::PacketFields p;
    const std::string payload = "-9223372036854775808, 9223372036854775807 ,\t-32768,32767";
    p.Payload = payload;
    p.TagID = INT64_MIN;
    p.Frame = INT64_MAX;
    p.Strength = -32768;
    p.Flags = 32767;
    QCOMPARE(QString::fromStdString(veltora::ReportJson(p, kWinterMs)),
             QStringLiteral(
                 "{\"v\":1,\"tag\":-9223372036854775808,\"frame\":9223372036854775807,"
                 "\"strength\":-32768,\"flags\":32767,"
                 "\"payload\":\"-9223372036854775808, 9223372036854775807 ,\\u0009-32768,32767\","
                 "\"time\":\"2026-12-22T10:42:13.123+01:00\"}"));
    // Summer time, and a time before the epoch rounds down.
    QCOMPARE(veltora::IsoLocalTime(1782123456007, true),
             std::string("2026-06-22T12:17:36.007+02:00"));
    QCOMPARE(veltora::IsoLocalTime(-1, true), std::string("1970-01-01T00:59:59.999+01:00"));
    QCOMPARE(veltora::IsoLocalTime(kWinterMs, false), std::string("2026-12-22T10:42:13+01:00"));

    // The writer the outlet keeps converts a second once: times in one second, then the next,
    // back across the end of summer time (01:00 UTC on 2026-10-25), before the epoch, and
    // back to a second converted before, each as IsoLocalTime gives it.
    constexpr std::int64_t kSummerEndsMs = 1792890000000;
    veltora::LocalTimeWriter times;
    for (const std::int64_t ms :
         {kWinterMs, kWinterMs + 1, kWinterMs + 876, kWinterMs + 877, kSummerEndsMs - 1,
          kSummerEndsMs, kSummerEndsMs + 999, std::int64_t{-1}, std::int64_t{0}, kWinterMs}) {
        std::string written = "x";
        times.Append(written, ms);
        QCOMPARE(written, "x\"" + veltora::IsoLocalTime(ms, true) + "\"");
    }
    QCOMPARE(veltora::IsoLocalTime(kSummerEndsMs - 1, true),
             std::string("2026-10-25T02:59:59.999+02:00"));
    QCOMPARE(veltora::IsoLocalTime(kSummerEndsMs, true),
             std::string("2026-10-25T02:00:00.000+01:00"));

    std::string escaped;
    veltora::AppendJsonString(escaped, std::string("a\"b\\c\x01\x7f\xe9", 8));
    QCOMPARE(escaped, std::string("\"a\\\"b\\\\c\\u0001\\u007f\xc3\xa9\""));
    QVERIFY(!QJsonDocument::fromJson(QByteArray::fromStdString("[" + escaped + "]")).isNull());
}

void MqttTest::publishesPresenceEventsNotRetained() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "site/door/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);

    // Tags 5 and 6 for a second, then 6 alone for 2.4 s: 5 departs after --away-after 1.
    QString script;
    for (int k = 0; k < 11; ++k) {
        if (k < 4) script += QStringLiteral("rx RX: 5,%1,3,0\\n\\r\n").arg(k);
        script += QStringLiteral("rx RX: 6,%1,4,0\\n\\r\nwait 0.3\n").arg(k);
    }
    const QString scenario = dir.filePath("visits.scn");
    {
        QFile f(scenario);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(script.toLatin1());
    }
    const QString link = dir.filePath("reader");
    QProcess sim;
    QVERIFY(!StartSimulator(sim, {"--replay", scenario, "--link", link, "--wait-for-reader"})
                 .isEmpty());
    QProcess monitor;
    StartMonitor(monitor, {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port()),
                           "--mqtt-topic", "site/door", "--no-history", "--away-after", "1",
                           "--reader", "door/r1", link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/event").size(), std::size_t(3), 5000);
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(10000));

    QStringList told;
    for (const veltora::testing::Received& m : sub.Messages()) {
        if (m.topic != "site/door/event") continue;
        QVERIFY2(!m.retained, m.payload.c_str());
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
        QCOMPARE(o.value("v").toInt(), 1);
        QCOMPARE(o.value("reader").toString(), QStringLiteral("door/r1"));
        QVERIFY2(!o.contains("name"), m.payload.c_str());  // no names file: no names
        QVERIFY2(o.value("time").toString().contains(QLatin1Char('T')), m.payload.c_str());
        QVERIFY2(o.value("strength").isDouble(), m.payload.c_str());
        const bool departed = o.value("event").toString() == QLatin1String("departed");
        QCOMPARE(o.contains("arrived"), departed);
        QCOMPARE(o.contains("reports"), departed);
        if (departed) {
            QCOMPARE(o.value("reports").toInt(), 4);
            QVERIFY(o.value("arrived").toString() < o.value("time").toString());
        }
        told
            << QStringLiteral("%1 %2").arg(o.value("event").toString()).arg(o.value("tag").toInt());
    }
    QCOMPARE(told, (QStringList{"arrived 5", "arrived 6", "departed 5"}));
}

void MqttTest::writesTagsAndStatusAsJson() {
    constexpr std::int64_t kMs = 1797932533123;
    veltora::TagSummary summary;
    summary.found = 3;
    summary.active = {{12, 3, 4}, {INT64_MIN, -32768, -1}};
    QCOMPARE(QString::fromStdString(veltora::TagsJson(summary, kMs)),
             QStringLiteral(
                 "{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\",\"found\":3,\"active\":["
                 "{\"tag\":12,\"strength\":3,\"average\":4},"
                 "{\"tag\":-9223372036854775808,\"strength\":-32768,\"average\":-1}]}"));
    // A named tag carries its name as it is written (UTF-8), escaped where JSON needs it;
    // a tag without one has no "name".
    QTemporaryDir dir;
    const QString namesFile = dir.filePath("tags.csv");
    {
        QFile file(namesFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("12,\"Gate\" \\ K\xc3\xb6ln\n");
    }
    veltora::TagNames names(namesFile.toStdString(), true);
    QVERIFY(names.Check());
    const std::string named = veltora::TagsJson(summary, kMs, &names);
    QCOMPARE(named,
             std::string("{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\",\"found\":3,"
                         "\"active\":[{\"tag\":12,\"name\":\"\\\"Gate\\\" \\\\ K\xc3\xb6ln\","
                         "\"strength\":3,\"average\":4},"
                         "{\"tag\":-9223372036854775808,\"strength\":-32768,\"average\":-1}]}"));
    const QJsonObject parsed = QJsonDocument::fromJson(QByteArray::fromStdString(named)).object();
    QCOMPARE(parsed.value("active").toArray().at(0).toObject().value("name").toString(),
             QString::fromUtf8("\"Gate\" \\ K\xc3\xb6ln"));
    veltora::TagSummary none;
    none.found = 1;
    QCOMPARE(veltora::TagsJson(none, kMs),
             std::string(
                 "{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\",\"found\":1,\"active\":[]}"));

    veltora::StatusFigures f;
    f.packets = 9007199254740993.0;  // the nearest double, written exactly
    f.errors = 2147483647;
    f.data = 12;
    f.reading = false;
    f.dropped = 7;
    QCOMPARE(veltora::StatusJson(f, kMs, "door-pc", "/dev/ttyUSB0"),
             std::string(
                 "{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\",\"packets\":9007199254740992,"
                 "\"errors\":2147483647,\"data\":12,\"link\":\"gone\",\"dropped\":7,"
                 "\"host\":\"door-pc\",\"device\":\"/dev/ttyUSB0\"}"));

    QCOMPARE(veltora::HeardJson("hall \"2\"", {{12, 3, 7}, {-1, 1, -32768}}, kMs),
             std::string("{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\","
                         "\"reader\":\"hall \\\"2\\\"\",\"tags\":["
                         "{\"tag\":12,\"reports\":3,\"strength\":7},"
                         "{\"tag\":-1,\"reports\":1,\"strength\":-32768}]}"));
    QCOMPARE(veltora::HeardJson("", {}, kMs),
             std::string("{\"v\":1,\"time\":\"2026-12-22T10:42:13.123+01:00\",\"reader\":\"\","
                         "\"tags\":[]}"));
}

// Each second while the port is read: the tags heard in that second, counted, at their
// strongest; nothing while the port is not read, and the count starts over each second.
void MqttTest::publishesTheTagsHeardEachSecondWhileReading() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "hall/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);
    veltora::testing::FakeClock clock;
    veltora::MqttSettings settings;
    settings.broker.host = QStringLiteral("127.0.0.1");
    settings.broker.port = broker.Port();
    settings.topicPrefix = QStringLiteral("hall");
    veltora::MqttOutlet outlet(settings, clock, QuickRetries());
    outlet.Start(QStringLiteral("/dev/ttyUSB3"));
    QTRY_VERIFY_WITH_TIMEOUT(outlet.Client().IsUp(), 5000);

    const auto report = [&outlet](std::int64_t tag, std::int16_t strength) {
        veltora::PacketFields packet;
        packet.TagID = tag;
        packet.Strength = strength;
        outlet.OnPacket(packet, veltora::ClockReading{});
    };
    report(12, 3);
    report(5, 1);
    report(12, 9);
    report(12, 4);
    veltora::StatusFigures status;
    status.reading = true;
    outlet.OnStatus(status);
    report(5, 2);
    status.reading = false;
    outlet.OnStatus(status);  // not reading: nothing heard published, and the list cleared
    status.reading = true;
    outlet.OnStatus(status);
    // Heard again, in the other order: each counted afresh in its own entry.
    report(5, 6);
    report(12, 2);
    report(5, 1);
    outlet.OnStatus(status);
    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/heard").size(), std::size_t(3), 5000);
    const auto heard = sub.Payloads("/heard");
    const QJsonObject first = QJsonDocument::fromJson(QByteArray::fromStdString(heard[0])).object();
    QCOMPARE(first.value("v").toInt(), 1);
    QCOMPARE(first.value("reader").toString(),
             QStringLiteral("%1/ttyUSB3").arg(QSysInfo::machineHostName()));
    const QJsonArray tags = first.value("tags").toArray();
    QCOMPARE(tags.size(), 2);
    QCOMPARE(tags[0].toObject().value("tag").toInt(), 12);
    QCOMPARE(tags[0].toObject().value("reports").toInt(), 3);
    QCOMPARE(tags[0].toObject().value("strength").toInt(), 9);
    QCOMPARE(tags[1].toObject().value("tag").toInt(), 5);
    QCOMPARE(tags[1].toObject().value("reports").toInt(), 1);
    QVERIFY(heard[1].find("\"tags\":[]") != std::string::npos);
    QVERIFY2(heard[2].find("\"tags\":[{\"tag\":5,\"reports\":2,\"strength\":6},"
                           "{\"tag\":12,\"reports\":1,\"strength\":2}]") != std::string::npos,
             heard[2].c_str());
    QTRY_VERIFY_WITH_TIMEOUT(!sub.Payloads("/status").empty(), 5000);
    const QJsonObject st =
        QJsonDocument::fromJson(QByteArray::fromStdString(sub.Payloads("/status").back())).object();
    QCOMPARE(st.value("device").toString(), QStringLiteral("/dev/ttyUSB3"));
    QVERIFY(!st.value("host").toString().isEmpty());
    outlet.Stop();
}

void MqttTest::publishesExactlyTheReportsSent() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "site/door/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);

    const QString link = dir.filePath("reader");
    const QString record = dir.filePath("sent.txt");
    QProcess sim;
    QVERIFY(!StartSimulator(sim, {"--link", link, "--tags", "8", "--period", "20", "--count", "300",
                                  "--bad", "0", "--seed", "7", "--record", record})
                 .isEmpty());

    QProcess monitor;
    StartMonitor(monitor, {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port()),
                           "--mqtt-topic", "site/door", link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitCode(), 0);
    const QStringList sent = ReadLines(record);
    QCOMPARE(sent.size(), 300);

    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report").size(), std::size_t(sent.size()), 10000);
    const auto reports = sub.Payloads("/report");
    QCOMPARE(ReportPayloads(reports), sent);
    for (const std::string& json : reports) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
        const QStringList fields = o.value("payload").toString().split(',');
        QCOMPARE(fields.size(), 4);
        QCOMPARE(o.value("tag").toInteger(), fields[0].trimmed().toLongLong());
        QCOMPARE(o.value("frame").toInteger(), fields[1].trimmed().toLongLong());
        QCOMPARE(o.value("strength").toInteger(), fields[2].trimmed().toLongLong());
        QCOMPARE(o.value("flags").toInteger(), fields[3].trimmed().toLongLong());
        QVERIFY(o.value("time").toString().endsWith("+01:00") ||
                o.value("time").toString().endsWith("+00:00"));
    }
    QCOMPARE(QString::fromStdString(sub.Payloads("/state").front()), QStringLiteral("online"));
    // The counters follow within a second.
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(sub.Last("/status"))
                                 .contains(QStringLiteral("\"packets\":%1,").arg(sent.size())),
                             5000);
    const QJsonObject tags =
        QJsonDocument::fromJson(QByteArray::fromStdString(sub.Last("/tags"))).object();
    QCOMPARE(tags.value("found").toInt(), 8);

    monitor.terminate();
    QVERIFY(monitor.waitForFinished(10000));
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(sub.Last("/state"), std::string("offline"), 5000);
}

void MqttTest::resumesAfterTheBrokerRestarts() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    // A lasting session: the broker keeps for it what arrives while it is away.
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "restart/#", "veltora-test-restart", true));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);

    const QString link = dir.filePath("reader");
    const QString record = dir.filePath("sent.txt");
    QProcess sim;
    QVERIFY(!StartSimulator(sim, {"--link", link, "--tags", "8", "--period", "100", "--duration",
                                  "9", "--no-silences", "--record", record})
                 .isEmpty());
    QProcess monitor;
    StartMonitor(monitor, {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port()),
                           "--mqtt-topic", "restart", link});
    QVERIFY(monitor.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(sub.Payloads("/report").size() > 20, 5000);

    QByteArray lines;
    connect(&monitor, &QProcess::readyReadStandardOutput, this,
            [&] { lines += monitor.readAllStandardOutput(); });
    broker.Stop();
    const std::size_t before = sub.Payloads("/report").size();
    QTest::qWait(3000);
    QVERIFY2(lines.contains("mqtt=down"), lines.constData());
    QVERIFY2(broker.Start(), broker.Log().constData());

    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    const QStringList sent = ReadLines(record);
    QTRY_COMPARE_WITH_TIMEOUT(ReportPayloads(sub.Payloads("/report")).size(), sent.size(), 20000);
    QCOMPARE(ReportPayloads(sub.Payloads("/report")), sent);
    QVERIFY(sub.Payloads("/report").size() > before + 200);  // 3 s of 80 reports a second
    QVERIFY2(lines.mid(lines.indexOf("mqtt=down")).contains("mqtt=up"), lines.constData());
    const QByteArray errors = monitor.readAllStandardError();
    QVERIFY2(errors.contains("trying again in"), errors.constData());
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(10000));
    QCOMPARE(monitor.exitCode(), 0);
    // Lines a minute apart to a pipe, so these came at once with the broker's going and
    // coming back (and the reader's at the sim's end), not with every retry.
    lines += monitor.readAllStandardOutput();
    const QList<QByteArray> shown = lines.trimmed().split('\n');
    const QRegularExpression words(QStringLiteral(" (link=\\w+ mqtt=\\w+) "));
    // The last may be the line at the stop.
    for (qsizetype i = 1; i + 1 < shown.size(); ++i) {
        QVERIFY2(words.match(QString::fromLatin1(shown[i])).captured(1) !=
                     words.match(QString::fromLatin1(shown[i - 1])).captured(1),
                 lines.constData());
    }
}

void MqttTest::dropsTheOldestOverTheCap() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());  // not started yet
    {
        veltora::MqttClient unreachable(QuickRetries());
        QSignalSpy failed(&unreachable, &veltora::MqttClient::failed);
        unreachable.Start(Loopback(broker.Port(), "cap"));
        QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 2, 5000);  // and tried again
        QVERIFY2(unreachable.LastError().contains("cannot reach MQTT broker 127.0.0.1") &&
                     unreachable.LastError().contains("Connection refused"),
                 qPrintable(unreachable.LastError()));
        QVERIFY(!unreachable.IsUp());
    }

    veltora::MqttLimits limits = QuickRetries();
    limits.maxMessages = 5;
    veltora::MqttClient client(limits);
    for (int i = 1; i <= 8; ++i) client.QueueReport("r" + std::to_string(i));
    QCOMPARE(client.Dropped(), std::uint64_t{3});
    QCOMPARE(client.Queued(), std::size_t{5});

    // A byte cap as well: 3 reports of 10 bytes in 25.
    veltora::MqttLimits bytes;
    bytes.maxBytes = 25;
    veltora::MqttClient small(bytes);
    for (int i = 0; i < 3; ++i) small.QueueReport(std::string(10, char('a' + i)));
    QCOMPARE(small.Dropped(), std::uint64_t{1});
    QCOMPARE(small.QueuedBytes(), std::size_t{20});

    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "cap/report"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);
    client.Start(Loopback(broker.Port(), "cap"));
    QTRY_VERIFY_WITH_TIMEOUT(client.IsUp(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report"),
                              (std::vector<std::string>{"r4", "r5", "r6", "r7", "r8"}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(client.Delivered(), std::uint64_t{6}, 5000);  // and "online"
    QCOMPARE(client.Dropped(), std::uint64_t{3});
}

void MqttTest::confirmsEveryReportAcrossARestart() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    veltora::MqttClient client(QuickRetries());
    client.Start(Loopback(broker.Port(), "again"));
    QTRY_VERIFY_WITH_TIMEOUT(client.IsUp(), 5000);
    // The broker stops answering: what the client sends now stays unconfirmed.
    broker.Freeze();
    for (int i = 0; i < 500; ++i) client.QueueReport(std::string(100, 'x'));
    QTest::qWait(300);
    QCOMPARE(client.Queued(), std::size_t{500 - 256});  // the rest are on their way
    QCOMPARE(client.Delivered(), std::uint64_t{1});     // "online"
    broker.Kill();
    QTRY_VERIFY_WITH_TIMEOUT(!client.IsUp(), 5000);
    QVERIFY2(broker.Start(), broker.Log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(client.IsUp(), 5000);
    // Every report confirmed once, and "online" at both connects: the unconfirmed ones were
    // sent again, none is counted as on its way for ever (which would block the queue).
    QTRY_COMPARE_WITH_TIMEOUT(client.Delivered(), std::uint64_t{502}, 10000);
    QCOMPARE(client.Queued(), std::size_t{0});
    client.QueueReport("after");
    QTRY_COMPARE_WITH_TIMEOUT(client.Delivered(), std::uint64_t{503}, 5000);
}

void MqttTest::sendsABurstInOrderAndOfflineLast() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "burst/#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);
    veltora::MqttClient client(QuickRetries());
    client.Start(Loopback(broker.Port(), "burst"));
    QTRY_VERIFY_WITH_TIMEOUT(client.IsUp(), 5000);

    // Many windows' worth at once: handed over and confirmed a window at a time, one
    // message a report, none lost, repeated or out of order.
    std::vector<std::string> burst;
    for (int i = 0; i < 1000; ++i) burst.push_back("r" + std::to_string(i));
    for (const std::string& r : burst) client.QueueReport(r);
    QTRY_COMPARE_WITH_TIMEOUT(client.Delivered(), std::uint64_t{1001}, 10000);  // and "online"
    QTRY_COMPARE_WITH_TIMEOUT(sub.Payloads("/report"), burst, 5000);
    QCOMPARE(client.Queued(), std::size_t{0});

    // Stopped with reports handed over and more queued: those handed over go out, in order,
    // before "offline"; the rest are lost.
    // More than the client hands over at once (256).
    for (int i = 1000; i < 1400; ++i) client.QueueReport("r" + std::to_string(i));
    QCoreApplication::processEvents();  // the hand-over
    client.Stop();
    QTRY_COMPARE_WITH_TIMEOUT(sub.Last("/state"), std::string("offline"), 5000);
    const std::vector<Received> all = sub.Messages();
    QCOMPARE(all.back().topic, std::string("burst/state"));
    const std::vector<std::string> reports = sub.Payloads("/report");
    QVERIFY(reports.size() > burst.size() && reports.size() < 1400);
    for (std::size_t i = burst.size(); i < reports.size(); ++i)
        QCOMPARE(reports[i], "r" + std::to_string(i));
}

void MqttTest::explainsARefusedLogin() {
    QTemporaryDir dir;
    const QString passwords = dir.filePath("passwd");
    QVERIFY(Run("mosquitto_passwd", {"-b", "-c", passwords, "door7", "right"}));
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start({}, {"allow_anonymous false", "password_file " + passwords}),
             broker.Log().constData());

    veltora::MqttClient client(QuickRetries());
    QSignalSpy failed(&client, &veltora::MqttClient::failed);
    veltora::MqttConnection c = Loopback(broker.Port(), "login");
    c.user = "door7";
    c.password = "wrong";
    client.Start(c);
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 2, 5000);  // and tried again
    QVERIFY2(
        client.LastError().contains("refused the connection: Connection Refused: not authorised"),
        qPrintable(client.LastError()));
    QVERIFY(failed.front().front().toString().contains("trying again in"));
    QVERIFY(!client.IsUp());

    // The program reads the password from its file; the reader need not be there yet.
    QFile file(dir.filePath("secret"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Written on another system: CR LF line ends, the CR no part of the password.
    file.write("right\r\nignored\r\n");
    file.close();
    QProcess monitor;
    StartMonitor(monitor, {"--mqtt", QStringLiteral("mqtt://door7@127.0.0.1:%1").arg(broker.Port()),
                           "--mqtt-password-file", file.fileName(), "--mqtt-topic", "login",
                           dir.filePath("no-reader-yet")});
    QVERIFY(monitor.waitForStarted(5000));
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += monitor.readAllStandardError()).contains("MQTT broker connected"), 5000);
    QVERIFY2(!errors.contains("refused"), errors.constData());
    monitor.terminate();
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitCode(), 0);
}

void MqttTest::explainsATlsFailureAndTrustsTheGivenCa() {
    QTemporaryDir dir;
    QVERIFY(MakeCertificates(dir.path(), "site"));
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start({"cafile " + dir.filePath("site.crt"),
                           "certfile " + dir.filePath("server.crt"),
                           "keyfile " + dir.filePath("server.key")}),
             broker.Log().constData());

    // The system's certificates do not know the site's CA.
    veltora::MqttClient system(QuickRetries());
    QSignalSpy failed(&system, &veltora::MqttClient::failed);
    veltora::MqttConnection c = Loopback(broker.Port(), "tls");
    c.tls = true;
    system.Start(c);
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 1, 5000);
    QVERIFY2(system.LastError().startsWith("TLS with MQTT broker 127.0.0.1:"),
             qPrintable(system.LastError()));
    QVERIFY2(system.LastError().contains("certificate verify failed"),
             qPrintable(system.LastError()));

    veltora::MqttClient trusted(QuickRetries());
    c.caFile = dir.filePath("site.crt").toStdString();
    trusted.Start(c);
    QTRY_VERIFY_WITH_TIMEOUT(trusted.IsUp(), 5000);
    // The broker confirms "online" and the report.
    trusted.QueueReport("{}");
    QTRY_COMPARE_WITH_TIMEOUT(trusted.Delivered(), std::uint64_t{2}, 5000);
}

void MqttTest::lastWillSaysOfflineWhenKilled() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    const QString link = dir.filePath("reader");
    QProcess sim;
    QVERIFY(!StartSimulator(sim, {"--link", link, "--period", "50"}).isEmpty());
    QProcess monitor;
    StartMonitor(monitor, {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.Port()),
                           "--mqtt-topic", "will", link});
    QVERIFY(monitor.waitForStarted(5000));
    {
        TestSubscriber online;
        QVERIFY(online.Connect(broker.Port(), "will/state"));
        QTRY_COMPARE_WITH_TIMEOUT(online.Last("/state"), std::string("online"), 5000);
    }
    ::kill(static_cast<pid_t>(monitor.processId()), SIGKILL);
    QVERIFY(monitor.waitForFinished(5000));
    QCOMPARE(monitor.exitStatus(), QProcess::CrashExit);
    // A newcomer is told the retained state: the broker's last will for the monitor.
    TestSubscriber later;
    QVERIFY(later.Connect(broker.Port(), "will/state"));
    QTRY_COMPARE_WITH_TIMEOUT(later.Last("/state"), std::string("offline"), 5000);
    QVERIFY(later.Messages().back().retained);
    sim.terminate();
    sim.waitForFinished(5000);
}

void MqttTest::rejectsBadOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("password in url")
        << QStringList{"--mqtt", "mqtt://u:secret@127.0.0.1", "/dev/null"}
        << "a password in the URL is refused";
    QTest::newRow("bad scheme") << QStringList{"--mqtt", "tcp://127.0.0.1", "/dev/null"}
                                << "must be mqtt://";
    QTest::newRow("cafile without tls")
        << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-cafile", "/etc/hostname", "/dev/null"}
        << "--mqtt-cafile needs an mqtts:// URL";
    QTest::newRow("missing cafile") << QStringList{"--mqtt", "mqtts://127.0.0.1", "--mqtt-cafile",
                                                   "/nonexistent/ca.crt", "/dev/null"}
                                    << "cannot read /nonexistent/ca.crt";
    QTest::newRow("missing password file")
        << QStringList{"--mqtt", "mqtt://u@127.0.0.1", "--mqtt-password-file", "/nonexistent",
                       "/dev/null"}
        << "cannot read /nonexistent";
    QTest::newRow("password without user")
        << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", "/etc/hostname",
                       "/dev/null"}
        << "needs a user in the URL";
    // Files that would block an open or a read: refused at once, never waited on.
    const QString fifo = m_files.filePath(QStringLiteral("fifo"));
    ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
    QTest::newRow("password file a FIFO")
        << QStringList{"--mqtt", "mqtt://u@127.0.0.1", "--mqtt-password-file", fifo, "/dev/null"}
        << "--mqtt-password-file: " + fifo + " is a FIFO, not a regular file";
    QTest::newRow("cafile a FIFO")
        << QStringList{"--mqtt", "mqtts://127.0.0.1", "--mqtt-cafile", fifo, "/dev/null"}
        << "--mqtt-cafile: " + fifo + " is a FIFO, not a regular file";
    QTest::newRow("password file a folder")
        << QStringList{"--mqtt", "mqtt://u@127.0.0.1", "--mqtt-password-file", m_files.path(),
                       "/dev/null"}
        << " is a folder, not a regular file";
    QTest::newRow("wildcard topic")
        << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "site/+", "/dev/null"}
        << "wildcards";
    QTest::newRow("topic without mqtt")
        << QStringList{"--mqtt-topic", "site", "/dev/null"} << "--mqtt-topic needs --mqtt URL";
    QTest::newRow("no port") << QStringList{"--log"} << "no PORT given";
    QTest::newRow("port number out of range") << QStringList{"--log", "70000"} << "70000";
    QTest::newRow("unknown option")
        << QStringList{"--parity", "even", "/dev/null"} << "Unknown option 'parity'";
}

void MqttTest::rejectsBadOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    for (const bool window : {false, true}) {
        if (window && arguments.contains("--log")) continue;  // the window needs no PORT
        if (window && arguments.contains("--parity"))
            continue;  // the window's own parser's wording
        QProcess p;
        QProcessEnvironment env = veltora::testing::NoDisplay();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELTORA_PATH),
                window ? arguments : QStringList{"--headless"} + arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY2(!error.contains("secret"), qPrintable(error));
    }
}

// The default topic names the machine the monitor runs on, not the broker it talks to.
void MqttTest::namesItsTopicAfterThisMachine() {
    veltora::testing::FakeClock clock;
    veltora::MqttSettings settings;
    settings.broker.host = QStringLiteral("127.0.0.1");
    settings.broker.port = 1;  // nobody there; only the name is looked at
    veltora::MqttOutlet outlet(settings, clock, QuickRetries());
    outlet.Start(QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(outlet.TopicPrefix(), veltora::DefaultTopicPrefix(QSysInfo::machineHostName(),
                                                               QStringLiteral("/dev/ttyUSB3")));
    QVERIFY(!outlet.TopicPrefix().contains(QStringLiteral("127.0.0.1")));
    outlet.Stop();
}

// The status and the tag list are retained: a subscriber that comes later gets the latest
// at once, and so does one of a broker restarted without its store.
void MqttTest::keepsStatusAndTagsForLateSubscribersAndAForgetfulBroker() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    veltora::testing::FakeClock clock;
    veltora::MqttSettings settings;
    settings.broker.host = QStringLiteral("127.0.0.1");
    settings.broker.port = broker.Port();
    settings.topicPrefix = QStringLiteral("keep");
    veltora::MqttOutlet outlet(settings, clock, QuickRetries());
    outlet.Start(QStringLiteral("/dev/ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(outlet.Client().IsUp(), 5000);
    veltora::TagSummary tags;
    tags.found = 1;
    tags.active = {{12, 3, 3}};
    outlet.OnTagSummary(tags, true);
    veltora::StatusFigures status;
    status.packets = 7;
    status.reading = true;
    outlet.OnStatus(status);
    // "online", the tags and the status confirmed, so that a subscriber coming now is late:
    // it gets them as retained messages, not as they are published.
    QTRY_VERIFY_WITH_TIMEOUT(outlet.Client().Delivered() >= 3, 5000);
    const std::uint64_t delivered = outlet.Client().Delivered();

    const auto retainedOf = [](TestSubscriber& late, const std::string& suffix) {
        for (const veltora::testing::Received& m : late.Messages()) {
            if (m.topic == "keep" + suffix)
                return m.retained ? m.payload : std::string("not retained");
        }
        return std::string();
    };
    {
        TestSubscriber late;
        QVERIFY(late.Connect(broker.Port(), "keep/#"));
        QTRY_VERIFY_WITH_TIMEOUT(retainedOf(late, "/tags").find("\"tag\":12") != std::string::npos,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            retainedOf(late, "/status").find("\"packets\":7") != std::string::npos, 5000);
    }
    // The broker comes back having forgotten everything: the outlet tells it again.
    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!outlet.Client().IsUp(), 5000);
    QDir(dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(dir.path()));
    QVERIFY2(broker.Start(), broker.Log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(outlet.Client().IsUp(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(outlet.Client().Delivered() >= delivered + 3, 5000);
    TestSubscriber later;
    QVERIFY(later.Connect(broker.Port(), "keep/#"));
    QTRY_VERIFY_WITH_TIMEOUT(retainedOf(later, "/tags").find("\"tag\":12") != std::string::npos,
                             5000);
    QTRY_VERIFY_WITH_TIMEOUT(
        retainedOf(later, "/status").find("\"packets\":7") != std::string::npos, 5000);
    outlet.Stop();
}

// After each failure the next try waits twice as long, up to the limit; once connected, a
// later failure starts from the first wait again.
void MqttTest::waitsLongerAfterEachFailureUpToItsLimitAndStartsOverOnceUp() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());  // not started yet
    veltora::MqttLimits limits;
    limits.firstRetry = std::chrono::milliseconds(1000);
    limits.lastRetry = std::chrono::milliseconds(2000);
    veltora::MqttClient client(limits);
    QSignalSpy failed(&client, &veltora::MqttClient::failed);
    client.Start(Loopback(broker.Port(), "retry"));
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 3, 10000);
    const auto waitOf = [&failed](int i) {
        const QString message = failed.at(i).front().toString();
        return message.mid(message.lastIndexOf(QStringLiteral("trying again in ")));
    };
    QCOMPARE(waitOf(0), QStringLiteral("trying again in 1 s"));
    QCOMPARE(waitOf(1), QStringLiteral("trying again in 2 s"));
    QCOMPARE(waitOf(2), QStringLiteral("trying again in 2 s"));  // the limit
    QVERIFY2(broker.Start(), broker.Log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(client.IsUp(), 10000);
    const auto before = static_cast<int>(failed.count());
    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() > before, 10000);
    QCOMPARE(waitOf(before), QStringLiteral("trying again in 1 s"));
    client.Stop();
}

QTEST_GUILESS_MAIN(MqttTest)
#include "mqtt_test.moc"
