#pragma once
// What the monitor publishes to MQTT, fed by the receive tick, the tag tick and a
// once-a-second status tick: every accepted report, the active tags when they change, the
// counters at most once a second when they change, and while the port is read, once a
// second, the tags heard in that second (what a site face places tags by).

#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "intake/clock.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_json.h"
#include "mqtt/mqtt_settings.h"
#include "tags/packet_fields.h"

namespace veltora {

class TagNames;

class MqttOutlet final : public QObject {
    Q_OBJECT
public:
    // `clock` must outlive the outlet; it times the tags and status messages.
    MqttOutlet(MqttSettings settings, Clock& clock, MqttLimits limits = {},
               QObject* parent = nullptr);

    // Starts publishing under the settings' topic prefix, or the default one for
    // `devicePath` (the port read) on this host. Only the first call counts. Reports handed
    // over before are queued meanwhile.
    void Start(const QString& devicePath);
    bool IsStarted() const noexcept { return m_client.IsStarted(); }
    // The topic prefix in use; empty before Start.
    const QString& TopicPrefix() const noexcept { return m_prefix; }

    // An accepted report, accepted at `reading`. Fits PacketIntake::PacketObserver.
    void OnPacket(const PacketFields& packet, const ClockReading& reading);
    // The names the tags payload gives, or nullptr for none; must outlive the outlet.
    void SetNames(const TagNames* names) noexcept { m_names = names; }
    // The tag tick's summary; publishes the active tags when they differ from the last
    // published, which is the tick's before: `changed` says whether they do (the session
    // knows, having written the summary over the last, and no copy of it is kept here).
    void OnTagSummary(const TagSummary& summary, bool changed);
    // A presence event, as PresenceJson gives it, for <prefix>/event.
    void OnPresence(std::string json) { m_client.QueueEvent(std::move(json)); }
    // Call once a second; publishes the counters when they differ from the last published,
    // and while `figures.reading` the tags heard since the last call (the list is then
    // started over either way). `figures.dropped` is filled in here.
    void OnStatus(StatusFigures figures);

    // "up", "down", or "off" before Start.
    QString StateWord() const;
    std::uint64_t Dropped() const noexcept { return m_client.Dropped(); }
    MqttClient& Client() noexcept { return m_client; }

    // Publishes "offline" and disconnects; see MqttClient::Stop.
    void Stop() { m_client.Stop(); }

signals:
    // Forwarded from the client.
    void stateChanged(bool up, const QString& reason);
    void failed(const QString& message);

private:
    MqttSettings m_settings;
    Clock& m_clock;
    MqttClient m_client;
    QString m_prefix;
    std::string m_host;
    std::string m_device;
    std::string m_reader;
    // The second's tags, in the order first heard, and where each is in the list (entries
    // of tags not heard this second are left in, pointing elsewhere).
    std::vector<HeardTag> m_heard;
    std::unordered_map<std::int64_t, std::size_t> m_heardAt;
    const TagNames* m_names = nullptr;
    LocalTimeWriter m_times;  // the reports' times
    // What was last published: the tags found and the active rows.
    std::optional<StatusFigures> m_lastStatus;
};

}  // namespace veltora
