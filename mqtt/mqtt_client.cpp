#include "mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <QMetaObject>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace veltora {
namespace {

// Messages handed to the library and not yet confirmed, at most: the rest wait in the
// client's own queue, where the cap applies.
constexpr std::size_t kWindow = 64;
// How long one pass of the network thread waits for the socket at most.
constexpr int kLoopMs = 500;
constexpr std::chrono::milliseconds kOfflineWait{2000};
constexpr std::chrono::milliseconds kDisconnectWait{500};
constexpr const char* kOffline = "offline";
constexpr const char* kOnline = "online";

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

// The library's messages end with a full stop; ours go on after them.
QString Sentence(const char* text) {
    QString s = QString::fromLocal8Bit(text);
    while (s.endsWith(QLatin1Char('.'))) s.chop(1);
    return s;
}

}  // namespace

MqttClient::MqttClient(MqttLimits limits, QObject* parent) : QObject(parent), m_limits(limits) {}

MqttClient::~MqttClient() {
    Stop();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

void MqttClient::Start(const MqttConnection& connection) {
    if (m_started || m_stopped) return;
    m_started = true;
    InitLibrary();
    m_connection = connection;
    m_reportTopic = connection.topicPrefix + "/report";
    m_stateTopic = connection.topicPrefix + "/state";

    m_mosq = mosquitto_new(nullptr, true, this);
    if (m_mosq == nullptr) {
        m_lastError = QStringLiteral("MQTT: cannot set up a client: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        emit failed(m_lastError);
        emit stateChanged(false, m_lastError);
        return;
    }
    // The loop is ours: publishing from this thread then only queues and wakes it.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::OnConnect);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::OnPublish);
    mosquitto_log_callback_set(m_mosq, &MqttClient::OnLog);
    mosquitto_will_set(m_mosq, m_stateTopic.c_str(), static_cast<int>(std::strlen(kOffline)),
                       kOffline, 1, true);
    if (!connection.user.empty()) {
        mosquitto_username_pw_set(m_mosq, connection.user.c_str(),
                                  connection.password ? connection.password->c_str() : nullptr);
    }
    if (connection.tls) {
        const char* caFile = connection.caFile.empty() ? nullptr : connection.caFile.c_str();
        const char* caPath = connection.caFile.empty() ? "/etc/ssl/certs" : nullptr;
        const int rc = mosquitto_tls_set(m_mosq, caFile, caPath, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            m_lastError = QStringLiteral("MQTT: cannot use the certificates in %1: %2")
                              .arg(Text(caFile != nullptr ? caFile : caPath),
                                   Sentence(mosquitto_strerror(rc)));
            emit failed(m_lastError);
            emit stateChanged(false, m_lastError);
            return;
        }
    }
    m_thread = std::thread([this] { Run(); });
}

void MqttClient::QueueReport(std::string json) {
    if (m_stopped) return;
    m_queuedBytes += json.size();
    m_queue.push_back(std::move(json));
    while (!m_queue.empty() &&
           (m_queue.size() > m_limits.maxMessages || m_queuedBytes > m_limits.maxBytes)) {
        m_queuedBytes -= m_queue.front().size();
        m_queue.pop_front();
        ++m_dropped;
    }
    SchedulePump();
}

void MqttClient::SetRetained(const std::string& suffix, std::string json) {
    if (m_stopped) return;
    m_retained[suffix] = std::move(json);
    m_retainedDirty.insert(suffix);
    SchedulePump();
}

void MqttClient::SchedulePump() {
    if (m_pumpScheduled || !m_up) return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpScheduled = false;
            Pump();
        },
        Qt::QueuedConnection);
}

void MqttClient::Pump() {
    if (!m_up || m_stopped || m_mosq == nullptr) return;
    const auto publish = [this](const std::string& topic, const std::string& payload, bool retain) {
        int mid = 0;
        m_inFlight.fetch_add(1);
        const int rc =
            mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain);
        if (rc == MOSQ_ERR_SUCCESS) return true;
        m_inFlight.fetch_sub(1);
        return false;  // kept; sent once connected again
    };
    const auto room = [this] { return m_inFlight.load() < static_cast<int>(kWindow); };
    while (true) {
        if (m_onlineDue) {
            if (!publish(m_stateTopic, kOnline, true)) return;
            m_onlineDue = false;
        }
        while (!m_retainedDirty.empty() && room()) {
            const std::string suffix = *m_retainedDirty.begin();
            if (!publish(m_connection.topicPrefix + "/" + suffix, m_retained[suffix], true)) return;
            m_retainedDirty.erase(m_retainedDirty.begin());
        }
        while (!m_queue.empty() && room()) {
            if (!publish(m_reportTopic, m_queue.front(), false)) return;
            m_queuedBytes -= m_queue.front().size();
            m_queue.pop_front();
        }
        if (m_queue.empty() && m_retainedDirty.empty()) return;
        // Out of room: the network thread calls again once a confirmation makes some. Asked
        // first and looked again after, so a confirmation in between is not missed.
        m_pumpWanted.store(true);
        if (!room()) return;
        m_pumpWanted.store(false);
    }
}

void MqttClient::HandleUp() {
    if (m_stopped) return;
    m_up = true;
    m_lastError.clear();
    m_onlineDue = true;
    for (const auto& [suffix, json] : m_retained) m_retainedDirty.insert(suffix);
    Pump();
    emit stateChanged(true, QString());
}

void MqttClient::HandleDown(const QString& reason, std::chrono::milliseconds retryIn) {
    if (m_stopped) return;
    m_up = false;
    m_lastError = reason;
    const auto seconds = (retryIn.count() + 999) / 1000;
    emit failed(QStringLiteral("%1; trying again in %2 s").arg(reason).arg(seconds));
    emit stateChanged(false, reason);
}

void MqttClient::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    if (m_thread.joinable()) {
        if (m_up) {
            // Wakes the network thread at once; it waits for the broker to confirm this.
            int mid = -1;
            if (mosquitto_publish(m_mosq, &mid, m_stateTopic.c_str(),
                                  static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                                  true) == MOSQ_ERR_SUCCESS) {
                m_offlineMidShared.store(mid);
            }
        }
        {
            const std::lock_guard<std::mutex> lock(m_waitMutex);
            m_stop.store(true);
        }
        m_wake.notify_all();
        m_thread.join();
    }
    m_up = false;
    m_queue.clear();
    m_queuedBytes = 0;
}

// --- network thread ---

void MqttClient::Run() {
    std::chrono::milliseconds delay = m_limits.firstRetry;
    while (!m_stop.load()) {
        const int rc = Attempt();
        if (m_stop.load()) break;
        const bool wasUp = m_netUp;
        m_netUp = false;
        if (wasUp) delay = m_limits.firstRetry;
        const QString reason = Describe(rc, m_savedErrno);
        QMetaObject::invokeMethod(
            this, [this, reason, delay] { HandleDown(reason, delay); }, Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_wake.wait_for(lock, delay, [this] { return m_stop.load(); });
        delay = std::min(delay * 2, m_limits.lastRetry);
    }
}

int MqttClient::Attempt() {
    m_connackRc = 0;
    m_lastLogError.clear();
    m_savedErrno = 0;
    errno = 0;
    int rc = mosquitto_connect_async(m_mosq, m_connection.host.c_str(), m_connection.port,
                                     m_limits.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_savedErrno = errno;
        return rc;
    }
    while (!m_stop.load()) {
        errno = 0;
        rc = mosquitto_loop(m_mosq, kLoopMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            m_savedErrno = errno;
            return rc;
        }
    }
    if (m_netUp) Drain();
    return MOSQ_ERR_SUCCESS;
}

void MqttClient::Drain() {
    using Clock = std::chrono::steady_clock;
    if (m_offlineMidShared.load() < 0) {
        int mid = -1;
        if (mosquitto_publish(m_mosq, &mid, m_stateTopic.c_str(),
                              static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                              true) == MOSQ_ERR_SUCCESS) {
            m_offlineMidShared.store(mid);
        }
    }
    const auto offlineBy = Clock::now() + kOfflineWait;
    while (!m_offlineDone && Clock::now() < offlineBy) {
        if (mosquitto_loop(m_mosq, 100, 1) != MOSQ_ERR_SUCCESS) return;
    }
    // A clean disconnect: the broker does not publish the last will.
    mosquitto_disconnect(m_mosq);
    const auto disconnectedBy = Clock::now() + kDisconnectWait;
    while (Clock::now() < disconnectedBy) {
        if (mosquitto_loop(m_mosq, 100, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

QString MqttClient::Describe(int rc, int savedErrno) const {
    const QString broker =
        QStringLiteral("%1:%2").arg(Text(m_connection.host)).arg(m_connection.port);
    const QString detail =
        m_lastLogError.empty() ? QString() : QStringLiteral(" (%1)").arg(Text(m_lastLogError));
    if (m_connackRc != 0) {
        return QStringLiteral("MQTT broker %1 refused the connection: %2")
            .arg(broker, Sentence(mosquitto_connack_string(m_connackRc)));
    }
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            if (savedErrno != 0) {
                return QStringLiteral("cannot reach MQTT broker %1: %2%3")
                    .arg(broker, QString::fromLocal8Bit(std::strerror(savedErrno)), detail);
            }
            break;
        case MOSQ_ERR_EAI:
            return QStringLiteral("cannot find the MQTT broker's host %1")
                .arg(Text(m_connection.host));
        case MOSQ_ERR_TLS:
            return QStringLiteral("TLS with MQTT broker %1 failed%2").arg(broker, detail);
        case MOSQ_ERR_KEEPALIVE:
            return QStringLiteral("MQTT broker %1 stopped answering").arg(broker);
        case MOSQ_ERR_CONN_LOST:
        case MOSQ_ERR_NO_CONN:
            return m_netUp ? QStringLiteral("lost the connection to MQTT broker %1%2")
                                 .arg(broker, detail)
                           : QStringLiteral("MQTT broker %1 closed the connection%2")
                                 .arg(broker, detail);
        default:
            break;
    }
    return QStringLiteral("MQTT broker %1: %2%3")
        .arg(broker, Sentence(mosquitto_strerror(rc)), detail);
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    if (rc != 0) {
        client->m_connackRc = rc;
        return;
    }
    client->m_netUp = true;
    QMetaObject::invokeMethod(
        client, [client] { client->HandleUp(); }, Qt::QueuedConnection);
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttClient*>(self);
    if (mid == client->m_offlineMidShared.load()) {
        client->m_offlineDone = true;
        return;
    }
    client->m_inFlight.fetch_sub(1);
    client->m_delivered.fetch_add(1);
    if (client->m_pumpWanted.exchange(false)) {
        QMetaObject::invokeMethod(
            client, [client] { client->Pump(); }, Qt::QueuedConnection);
    }
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr)
        static_cast<MqttClient*>(self)->m_lastLogError = text;
}

}  // namespace veltora
