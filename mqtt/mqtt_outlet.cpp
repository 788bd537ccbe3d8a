#include "mqtt/mqtt_outlet.h"

#include <QSysInfo>
#include <algorithm>
#include <utility>

namespace veltora {
namespace {

// Entries the heard index keeps beyond twice the last second's tags.
constexpr std::size_t kHeardIndexSlack = 4096;

}  // namespace

MqttOutlet::MqttOutlet(MqttSettings settings, Clock& clock, MqttLimits limits, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_clock(clock), m_client(limits) {
    connect(&m_client, &MqttClient::stateChanged, this, &MqttOutlet::stateChanged);
    connect(&m_client, &MqttClient::failed, this, &MqttOutlet::failed);
}

void MqttOutlet::Start(const QString& devicePath) {
    if (m_client.IsStarted()) return;
    const QString host = QSysInfo::machineHostName();
    m_prefix = m_settings.topicPrefix.isEmpty() ? DefaultTopicPrefix(host, devicePath)
                                                : m_settings.topicPrefix;
    m_host = host.toStdString();
    m_device = devicePath.toStdString();
    // As the presence events name it: <host name>/<device> unless --reader names it.
    m_reader = (m_settings.reader.isEmpty()
                    ? DefaultTopicPrefix(host, devicePath).mid(qsizetype{sizeof "veltora/" - 1})
                    : m_settings.reader)
                   .toStdString();
    MqttConnection connection;
    connection.host = m_settings.broker.host.toStdString();
    connection.port = m_settings.broker.port;
    connection.tls = m_settings.broker.tls;
    connection.caFile = m_settings.caFile.toStdString();
    connection.user = m_settings.broker.user.toStdString();
    if (m_settings.password) connection.password = m_settings.password->toStdString();
    connection.topicPrefix = m_prefix.toStdString();
    m_client.Start(connection);
}

void MqttOutlet::OnPacket(const PacketFields& packet, const ClockReading& reading) {
    std::string json = m_client.TakeBuffer();
    json.reserve(kReportJsonReserve + packet.Payload.size());
    AppendReportJson(json, packet, reading.wallMs, m_times);
    m_client.QueueReport(std::move(json));
    // The index outlives the second's list: an entry from a second before points past the
    // list or at another tag, and is taken over rather than made again.
    const auto [at, added] = m_heardAt.try_emplace(packet.TagID, m_heard.size());
    if (added || at->second >= m_heard.size() || m_heard[at->second].tag != packet.TagID) {
        at->second = m_heard.size();
        m_heard.push_back({packet.TagID, 1, packet.Strength});
    } else {
        HeardTag& tag = m_heard[at->second];
        ++tag.reports;
        tag.strength = std::max<std::int32_t>(tag.strength, packet.Strength);
    }
}

void MqttOutlet::OnTagSummary(const TagSummary& summary, bool changed) {
    if (changed) m_client.SetRetained("tags", TagsJson(summary, m_clock.Now().wallMs, m_names));
}

void MqttOutlet::OnStatus(StatusFigures figures) {
    const std::int64_t wallMs = m_clock.Now().wallMs;
    if (figures.reading) m_client.QueueMessage("heard", HeardJson(m_reader, m_heard, wallMs));
    // Kept while it holds not many more tags than a second's: a tag table full of noise
    // IDs is not copied into it for ever.
    if (m_heardAt.size() > 2 * m_heard.size() + kHeardIndexSlack) m_heardAt.clear();
    m_heard.clear();
    figures.dropped = m_client.Dropped();
    if (figures == m_lastStatus) return;
    m_client.SetRetained("status", StatusJson(figures, wallMs, m_host, m_device));
    m_lastStatus = figures;
}

QString MqttOutlet::StateWord() const {
    if (!m_client.IsStarted()) return QStringLiteral("off");
    return m_client.IsUp() ? QStringLiteral("up") : QStringLiteral("down");
}

}  // namespace veltora
