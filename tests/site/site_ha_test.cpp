// Home Assistant discovery from the site face, on a real broker: the configurations'
// required keys (Home Assistant's MQTT discovery: state_topic, unique_id, the device block,
// availability), one device a reader, a tracker for each named tag only, and a tag whose
// name is taken out of the names file losing its configuration (an empty retained message).

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <set>
#include <string>

#include "intake/clock.h"
#include "site/site_face.h"
#include "tests/support/test_broker.h"

using veltora::testing::Received;
using veltora::testing::TestBroker;
using veltora::testing::TestSubscriber;

using veltora::testing::Publish;

namespace {

// The latest retained configuration on each topic below homeassistant/.
std::map<std::string, std::string> Configs(TestSubscriber& sub) {
    std::map<std::string, std::string> out;
    for (const Received& m : sub.Messages()) {
        if (m.topic.rfind("homeassistant/", 0) == 0) out[m.topic] = m.payload;
    }
    return out;
}

void WriteNames(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// The keys every configuration of `component` must have, as Home Assistant's discovery
// documentation gives them, and what a few of them must say.
void CheckConfig(const std::string& topic, const QJsonObject& c) {
    const QString where = QString::fromStdString(topic);
    for (const char* key : {"name", "unique_id", "state_topic", "availability", "device"})
        QVERIFY2(c.contains(key), qPrintable(where + ": no " + key));
    const QJsonObject availability = c.value("availability").toArray().at(0).toObject();
    QCOMPARE(availability.value("topic").toString(), QStringLiteral("veltora-site/state"));
    QCOMPARE(availability.value("payload_available").toString(), QStringLiteral("online"));
    const QJsonObject device = c.value("device").toObject();
    QVERIFY2(!device.value("identifiers").toArray().isEmpty(), qPrintable(where));
    QVERIFY2(!device.value("name").toString().isEmpty(), qPrintable(where));
    if (topic.find("/device_tracker/") == std::string::npos)
        QVERIFY2(!c.value("name").toString().isEmpty(), qPrintable(where));
    if (topic.find("/sensor/") != std::string::npos) {
        QVERIFY(c.value("value_template").toString().contains("value_json."));
        QVERIFY(c.value("state_topic").toString().startsWith("veltora-site/reader/"));
    } else if (topic.find("/binary_sensor/") != std::string::npos) {
        QCOMPARE(c.value("device_class").toString(), QStringLiteral("connectivity"));
        QCOMPARE(c.value("payload_on").toString(), QStringLiteral("online"));
        QCOMPARE(c.value("payload_off").toString(), QStringLiteral("offline"));
        QCOMPARE(c.value("state_topic").toString(), QStringLiteral("veltora/pc/hall/state"));
    } else {
        QVERIFY2(topic.find("/device_tracker/") != std::string::npos, qPrintable(where));
        QVERIFY(c.value("state_topic").toString().startsWith("veltora-site/tag/"));
        QCOMPARE(c.value("json_attributes_topic"), c.value("state_topic"));
        QCOMPARE(c.value("payload_not_home").toString(), QStringLiteral("not_home"));
        QVERIFY(c.value("value_template").toString().contains("not_home"));
    }
}

}  // namespace

class SiteHaTest : public QObject {
    Q_OBJECT
private slots:
    void discoversReadersAndNamedTagsOnly();
};

void SiteHaTest::discoversReadersAndNamedTagsOnly() {
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.Start(), broker.Log().constData());
    TestSubscriber sub;
    QVERIFY(sub.Connect(broker.Port(), "#"));
    QTRY_COMPARE_WITH_TIMEOUT(sub.Subscriptions(), 1, 5000);
    const QString names = dir.filePath("tags.csv");
    WriteNames(names, "12,front door\n7,spare keys\n");

    veltora::SiteOptions options;
    options.broker.broker.host = QStringLiteral("127.0.0.1");
    options.broker.broker.port = broker.Port();
    options.haDiscovery = true;
    options.namesFile = names;
    options.namesRequired = true;
    veltora::SystemClock clock;
    veltora::SiteFace face(options, clock);
    face.Start();
    QTRY_VERIFY_WITH_TIMEOUT(face.IsUp(), 5000);
    // A reader heard, and a tag no name gives: noise makes no entity.
    QVERIFY(Publish(broker.Port(), "veltora/pc/hall/state", "online"));
    QVERIFY(Publish(
        broker.Port(), "veltora/pc/hall/heard",
        R"({"v":1,"reader":"hall","tags":[{"tag":12,"reports":4},{"tag":99,"reports":9}]})"));

    QTRY_COMPARE_WITH_TIMEOUT(Configs(sub).size(), std::size_t(6), 10000);
    std::set<QString> uniqueIds;
    for (const auto& [topic, payload] : Configs(sub)) {
        const QJsonObject c = QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
        CheckConfig(topic, c);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(uniqueIds.insert(c.value("unique_id").toString()).second, topic.c_str());
        QVERIFY(topic.find("tag_99") == std::string::npos);
    }
    const auto configs = Configs(sub);
    QVERIFY(configs.count("homeassistant/device_tracker/veltora_site/tag_12/config"));
    QVERIFY(
        configs.count("homeassistant/sensor/veltora_veltora_pc_hall/reports_per_second/config"));
    // The tracker's state: where the tag is, the name in its place.
    QTRY_VERIFY_WITH_TIMEOUT(
        sub.Last("veltora-site/tag/12").find("\"where\":\"hall\"") != std::string::npos, 5000);
    QVERIFY(sub.Last("veltora-site/tag/12").find("\"name\":\"front door\"") != std::string::npos);
    QTRY_VERIFY_WITH_TIMEOUT(
        sub.Last("veltora-site/reader/veltora_pc_hall").find("\"reports_per_second\":13") !=
            std::string::npos,
        5000);

    // Spare keys taken out of the file: its configuration is removed.
    WriteNames(names, "12,front door\n");
    QTRY_VERIFY_WITH_TIMEOUT(
        [&sub] {
            const auto now = Configs(sub);
            const auto it = now.find("homeassistant/device_tracker/veltora_site/tag_7/config");
            return it != now.end() && it->second.empty();
        }(),
        10000);
    face.Stop();
}

QTEST_GUILESS_MAIN(SiteHaTest)
#include "site_ha_test.moc"
