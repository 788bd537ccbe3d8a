#include "mqtt/mqtt_subscriber.h"

#include <mosquitto.h>

#include <QMetaObject>
#include <cerrno>
#include <cstring>

namespace veltora {
namespace {

constexpr const char* kOffline = "offline";
constexpr const char* kOnline = "online";

}  // namespace

MqttSubscriber::MqttSubscriber(SubscriberLimits limits, QObject* parent)
    : QObject(parent), m_limits(limits) {}

MqttSubscriber::~MqttSubscriber() {
    Stop();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

void MqttSubscriber::Start(const MqttConnection& connection, std::vector<Filter> filters,
                           std::string stateTopic) {
    if (m_started || m_stopped) return;
    m_started = true;
    mosquitto_lib_init();  // counted by the library: each init has its cleanup at exit
    m_connection = connection;
    m_filters = std::move(filters);
    m_stateTopic = std::move(stateTopic);
    const auto fail = [this](const QString& why) {
        m_lastError = why;
        emit stateChanged(false, why);
    };
    m_mosq = mosquitto_new(nullptr, true, this);
    if (m_mosq == nullptr) {
        return fail(QStringLiteral("MQTT: cannot set up a client: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // What the site concludes goes at once: at the library's 20 unconfirmed messages a
    // site's first placements (one retained message a tag) would hold its moves back for
    // many seconds.
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, 65535);
    mosquitto_max_inflight_messages_set(m_mosq, 0);
    // A move is a small message: Nagle's algorithm would hold it until the broker's TCP
    // acknowledges the last one (tens of milliseconds with its delayed ACKs).
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttSubscriber::OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttSubscriber::OnDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttSubscriber::OnMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttSubscriber::OnPublish);
    mosquitto_reconnect_delay_set(m_mosq, static_cast<unsigned>(m_limits.retrySeconds),
                                  static_cast<unsigned>(m_limits.lastRetrySeconds), true);
    mosquitto_will_set(m_mosq, m_stateTopic.c_str(), static_cast<int>(std::strlen(kOffline)),
                       kOffline, 1, true);
    if (!connection.user.empty()) {
        mosquitto_username_pw_set(m_mosq, connection.user.c_str(),
                                  connection.password ? connection.password->c_str() : nullptr);
    }
    if (connection.tls) {
        const char* caFile = connection.caFile.empty() ? nullptr : connection.caFile.c_str();
        const char* caPath = connection.caFile.empty() ? "/etc/ssl/certs" : nullptr;
        if (const int rc = mosquitto_tls_set(m_mosq, caFile, caPath, nullptr, nullptr, nullptr);
            rc != MOSQ_ERR_SUCCESS) {
            return fail(QStringLiteral("MQTT: cannot use the certificates in %1: %2")
                            .arg(QString::fromLocal8Bit(caFile != nullptr ? caFile : caPath),
                                 QString::fromLocal8Bit(mosquitto_strerror(rc))));
        }
    }
    // Connecting asynchronously: a broker down now is tried again by the library's loop.
    mosquitto_connect_async(m_mosq, connection.host.c_str(), connection.port,
                            m_limits.keepAliveSeconds);
    if (const int rc = mosquitto_loop_start(m_mosq); rc != MOSQ_ERR_SUCCESS) {
        return fail(QStringLiteral("MQTT: cannot start the network thread: %1")
                        .arg(QString::fromLocal8Bit(mosquitto_strerror(rc))));
    }
    m_looping = true;
}

bool MqttSubscriber::Publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain) {
    if (m_mosq == nullptr || m_stopped) return false;
    // Counted before: the acknowledgement may come before mosquitto_publish returns.
    if (qos > 0) m_unacked.fetch_add(1);
    const int rc = mosquitto_publish(m_mosq, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    // Without a connection a QoS 1 message is kept by the library, and acknowledged later.
    const bool kept = rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && qos > 0);
    if (qos > 0 && !kept) m_unacked.fetch_sub(1);
    return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN;
}

std::vector<MqttMessage> MqttSubscriber::Take() {
    std::vector<MqttMessage> out;
    const std::lock_guard<std::mutex> lock(m_mutex);
    out.reserve(m_queue.size());
    for (MqttMessage& m : m_queue) out.push_back(std::move(m));
    m_queue.clear();
    m_queuedBytes = 0;
    m_announced = false;
    return out;
}

void MqttSubscriber::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    if (m_mosq == nullptr) return;
    if (m_looping) {
        int mid = 0;
        mosquitto_publish(m_mosq, &mid, m_stateTopic.c_str(),
                          static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
        // The library sends what is queued before the DISCONNECT it writes after it.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
    }
    m_up = false;
}

// --- network thread ---

void MqttSubscriber::OnConnect(mosquitto* mosq, void* self, int rc) {
    auto* sub = static_cast<MqttSubscriber*>(self);
    if (rc != 0) {
        const QString why = QStringLiteral("MQTT broker %1:%2 refused the connection: %3")
                                .arg(QString::fromStdString(sub->m_connection.host))
                                .arg(sub->m_connection.port)
                                .arg(QString::fromLocal8Bit(mosquitto_connack_string(rc)));
        QMetaObject::invokeMethod(
            sub,
            [sub, why] {
                sub->m_up = false;
                sub->m_lastError = why;
                emit sub->stateChanged(false, why);
            },
            Qt::QueuedConnection);
        return;
    }
    for (const Filter& filter : sub->m_filters)
        mosquitto_subscribe(mosq, nullptr, filter.topic.c_str(), filter.bestEffort ? 0 : 1);
    sub->m_unacked.fetch_add(1);  // its acknowledgement comes like any other's
    if (mosquitto_publish(mosq, nullptr, sub->m_stateTopic.c_str(),
                          static_cast<int>(std::strlen(kOnline)), kOnline, 1,
                          true) != MOSQ_ERR_SUCCESS)
        sub->m_unacked.fetch_sub(1);
    QMetaObject::invokeMethod(
        sub,
        [sub] {
            if (sub->m_stopped) return;
            sub->m_up = true;
            sub->m_lastError.clear();
            emit sub->stateChanged(true, QString());
        },
        Qt::QueuedConnection);
}

void MqttSubscriber::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* sub = static_cast<MqttSubscriber*>(self);
    if (rc == 0) return;  // our own disconnect
    const QString why = QStringLiteral("lost the connection to MQTT broker %1:%2")
                            .arg(QString::fromStdString(sub->m_connection.host))
                            .arg(sub->m_connection.port);
    QMetaObject::invokeMethod(
        sub,
        [sub, why] {
            if (sub->m_stopped) return;
            sub->m_up = false;
            sub->m_lastError = why;
            emit sub->stateChanged(false, why);
        },
        Qt::QueuedConnection);
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* sub = static_cast<MqttSubscriber*>(self);
    sub->m_received.fetch_add(1);
    MqttMessage m;
    m.topic = message->topic;
    m.size = static_cast<std::size_t>(message->payloadlen);
    m.retained = message->retain;
    if (m.size <= sub->m_limits.maxPayloadBytes && message->payload != nullptr)
        m.payload.assign(static_cast<const char*>(message->payload), m.size);
    const std::size_t cost = m.topic.size() + m.payload.size() + sizeof(MqttMessage);
    bool announce = false;
    {
        const std::lock_guard<std::mutex> lock(sub->m_mutex);
        if (sub->m_queuedBytes + cost > sub->m_limits.maxQueuedBytes) {
            sub->m_dropped.fetch_add(1);
            return;
        }
        sub->m_queue.push_back(std::move(m));
        sub->m_queuedBytes += cost;
        announce = !sub->m_announced;
        sub->m_announced = true;
    }
    if (announce) {
        QMetaObject::invokeMethod(
            sub, [sub] { emit sub->messagesArrived(); }, Qt::QueuedConnection);
    }
}

void MqttSubscriber::OnPublish(mosquitto*, void* self, int) {
    auto* sub = static_cast<MqttSubscriber*>(self);
    // The library tells of a QoS 0 message once written, too; only this class publishes on
    // the connection, and it counts QoS 1 alone, so a count at zero stays there rather than
    // wrapping (a QoS 0 message may only let a caller send a little early).
    std::size_t n = sub->m_unacked.load();
    while (n > 0 && !sub->m_unacked.compare_exchange_weak(n, n - 1)) {
    }
    if (sub->m_ackAnnounced.exchange(true)) return;
    QMetaObject::invokeMethod(
        sub,
        [sub] {
            // Cleared first: an acknowledgement while the slot runs wakes it again.
            sub->m_ackAnnounced = false;
            emit sub->acknowledged();
        },
        Qt::QueuedConnection);
}

}  // namespace veltora
