#include "mqtt/mqtt_outlet.h"

#include <QSysInfo>

namespace veltora {

MqttOutlet::MqttOutlet(MqttSettings settings, Clock& clock, MqttLimits limits, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_clock(clock), m_client(limits) {
    connect(&m_client, &MqttClient::stateChanged, this, &MqttOutlet::stateChanged);
    connect(&m_client, &MqttClient::failed, this, &MqttOutlet::failed);
}

void MqttOutlet::Start(const QString& devicePath) {
    if (m_client.IsStarted()) return;
    m_prefix = m_settings.topicPrefix.isEmpty()
                   ? DefaultTopicPrefix(QSysInfo::machineHostName(), devicePath)
                   : m_settings.topicPrefix;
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
    m_client.QueueReport(ReportJson(packet, reading.wallMs));
}

void MqttOutlet::OnTagSummary(const TagSummary& summary, bool changed) {
    if (changed) m_client.SetRetained("tags", TagsJson(summary, m_clock.Now().wallMs, m_names));
}

void MqttOutlet::OnStatus(StatusFigures figures) {
    figures.dropped = m_client.Dropped();
    if (figures == m_lastStatus) return;
    m_client.SetRetained("status", StatusJson(figures, m_clock.Now().wallMs));
    m_lastStatus = figures;
}

QString MqttOutlet::StateWord() const {
    if (!m_client.IsStarted()) return QStringLiteral("off");
    return m_client.IsUp() ? QStringLiteral("up") : QStringLiteral("down");
}

}  // namespace veltora
