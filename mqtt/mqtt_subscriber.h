#pragma once
// A connection to an MQTT broker that listens: it subscribes to topic filters and hands
// what arrives to the caller's thread, and publishes what the caller concludes. On
// libmosquitto's own network thread, apart from MqttClient (the monitor's publisher), whose
// paced batches it has no use for.
//
// Messages wait for the caller in a bounded queue: past its cap in bytes the newest are
// dropped and counted, so a flood of publishers costs memory up to the cap and no more. A
// payload over `maxPayloadBytes` is handed over without its bytes (its size says how big).

#include <QObject>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/mqtt_client.h"

struct mosquitto;
struct mosquitto_message;

namespace veltora {

struct MqttMessage {
    std::string topic;
    std::string payload;   // empty when over the limit
    std::size_t size = 0;  // the payload's size as sent
    bool retained = false;
};

struct SubscriberLimits {
    std::size_t maxQueuedBytes = 64 * 1024 * 1024;
    std::size_t maxPayloadBytes = 1024 * 1024;
    int retrySeconds = 1;       // the first wait before connecting again ...
    int lastRetrySeconds = 30;  // ... doubled up to this
    int keepAliveSeconds = 15;
};

class MqttSubscriber final : public QObject {
    Q_OBJECT
public:
    explicit MqttSubscriber(SubscriberLimits limits = {}, QObject* parent = nullptr);
    ~MqttSubscriber() override;  // Stop()

    // Connects (host, port, TLS, login of `connection`; its topic prefix is not used) and
    // keeps connecting until Stop, subscribing to `filters` at every connect: at QoS 1,
    // but those marked `bestEffort` at QoS 0, which the broker hands on without waiting for
    // an acknowledgement (a QoS 1 subscriber has at most a few messages in flight, and a
    // flood of news of the moment would queue behind them). The
    // broker keeps `stateTopic` "offline" as the last will; "online" is published, retained,
    // at every connect. Call once. On a failure to set up, stateChanged says why.
    struct Filter {
        std::string topic;
        bool bestEffort = false;
    };
    void Start(const MqttConnection& connection, std::vector<Filter> filters,
               std::string stateTopic);

    // Publishes `payload` to `topic`; while the broker is down, QoS 1 messages wait in the
    // library and go after the reconnect. Returns false when the library refused it.
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    // QoS 1 messages handed to the library and not yet acknowledged by the broker (also those
    // waiting for a reconnect). The library walks all of them on each publish and each
    // acknowledgement, so a caller with many to send keeps this to a few hundred.
    std::size_t Unacked() const noexcept { return m_unacked.load(); }

    // What arrived since the last call, in order.
    std::vector<MqttMessage> Take();

    // Publishes "offline" to the state topic, disconnects and ends the network thread.
    // Idempotent.
    void Stop();

    bool IsUp() const noexcept { return m_up; }
    const QString& LastError() const noexcept { return m_lastError; }
    std::uint64_t Dropped() const noexcept { return m_dropped.load(); }
    std::uint64_t Received() const noexcept { return m_received.load(); }

signals:
    // Take() has something; emitted once until it is called.
    void messagesArrived();
    // The broker acknowledged QoS 1 messages: Unacked() went down. Emitted once until the
    // slot it wakes has run, however many came meanwhile. (Waking only once half a window
    // was acknowledged drained a site's first placements at an eighth of the speed: the
    // broker's acknowledgements come in a trickle while it is busy.)
    void acknowledged();
    void stateChanged(bool up, const QString& reason);

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);

    const SubscriberLimits m_limits;
    MqttConnection m_connection;
    std::vector<Filter> m_filters;
    std::string m_stateTopic;
    mosquitto* m_mosq = nullptr;
    bool m_started = false;
    bool m_stopped = false;
    bool m_looping = false;

    // Caller's thread.
    bool m_up = false;
    QString m_lastError;

    // Shared with the network thread.
    std::mutex m_mutex;
    std::deque<MqttMessage> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_announced = false;  // messagesArrived sent and Take not called since
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<std::size_t> m_unacked{0};
    std::atomic<bool> m_ackAnnounced{false};
};

}  // namespace veltora
