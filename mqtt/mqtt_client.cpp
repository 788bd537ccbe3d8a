#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace veltora {
namespace {

// Messages handed over and not yet confirmed, at most: the rest wait in the client's own
// queue, where the cap applies.
// Five receive ticks at the full line: the confirmations of one tick's batch are read on the
// next tick's pass, so at least two ticks' worth must fit.
constexpr std::size_t kWindow = 256;
// A report's storage is kept for the next when no larger than this (a report with a long
// payload is rare, and its storage is not kept from the rest of the program).
constexpr std::size_t kSpareCapacity = 1024;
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
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void MqttClient::Start(const MqttConnection& connection) {
    if (m_started || m_stopped) return;
    m_started = true;
    InitLibrary();
    m_connection = connection;
    m_reportTopic = connection.topicPrefix + "/report";
    m_stateTopic = connection.topicPrefix + "/state";

    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd >= 0) m_mosq = mosquitto_new(nullptr, true, this);
    if (m_mosq == nullptr) {
        m_lastError = QStringLiteral("MQTT: cannot set up a client: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        emit failed(m_lastError);
        emit stateChanged(false, m_lastError);
        return;
    }
    // The loop is ours: publishing then only queues in the library, and the network thread
    // writes what a pass published in one go.
    mosquitto_threaded_set(m_mosq, true);
    // The library sends all we hand over at once rather than 20 at a time ("offline" too).
    // MOSQ_OPT_TCP_NODELAY stays unset: Nagle's algorithm gathers a batch (Pass).
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kWindow) + 1);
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

std::string MqttClient::TakeBuffer() {
    if (m_spare.empty()) return std::string();
    std::string buffer = std::move(m_spare.back());
    m_spare.pop_back();
    return buffer;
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

void MqttClient::QueueMessage(const std::string& suffix, std::string json) {
    // A second's news is stale by the time a broker comes back.
    constexpr std::size_t kMaxMessages = 8;
    if (m_stopped || !m_up) return;
    m_messages.emplace_back(suffix, std::move(json));
    if (m_messages.size() > kMaxMessages) m_messages.pop_front();
    SchedulePump();
}

void MqttClient::QueueEvent(std::string json) {
    if (m_stopped) return;
    m_events.push_back(std::move(json));
    if (m_events.size() > kMaxQueuedEvents) {
        m_events.pop_front();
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
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_handOverMutex);
        // Not empty: the network thread is woken already and takes these with the rest.
        const bool idle = m_handOver.empty();
        if (m_spare.empty()) m_spare.swap(m_returned);
        const auto handOver = [this](std::string topic, std::string payload, bool retain) {
            m_inFlight.fetch_add(1);
            m_handOver.push_back({std::move(topic), std::move(payload), retain});
        };
        const auto room = [this] { return m_inFlight.load() < static_cast<int>(kWindow); };
        while (true) {
            if (m_onlineDue) {
                handOver(m_stateTopic, kOnline, true);
                m_onlineDue = false;
            }
            while (!m_retainedDirty.empty() && room()) {
                const std::string suffix = *m_retainedDirty.begin();
                handOver(m_connection.topicPrefix + "/" + suffix, m_retained[suffix], true);
                m_retainedDirty.erase(m_retainedDirty.begin());
            }
            while (!m_messages.empty() && room()) {
                auto& [suffix, json] = m_messages.front();
                handOver(m_connection.topicPrefix + "/" + suffix, std::move(json), false);
                m_messages.pop_front();
            }
            while (!m_events.empty() && room()) {
                handOver(m_connection.topicPrefix + "/event", std::move(m_events.front()), false);
                m_events.pop_front();
            }
            while (!m_queue.empty() && room()) {
                m_queuedBytes -= m_queue.front().size();
                handOver(std::string(), std::move(m_queue.front()), false);
                m_queue.pop_front();
            }
            if (m_queue.empty() && m_events.empty() && m_retainedDirty.empty() &&
                m_messages.empty())
                break;
            // Out of room: the network thread calls again once a confirmation makes some.
            // Asked first and looked again after, so a confirmation in between is not missed.
            m_pumpWanted.store(true);
            if (!room()) {
                // The network thread reads confirmations on its next pass only, unless
                // told that they are waited for.
                wake = true;
                break;
            }
            m_pumpWanted.store(false);
        }
        wake = wake || (idle && !m_handOver.empty());
    }
    if (wake) Wake();
}

void MqttClient::Wake() {
    const std::uint64_t one = 1;
    // Only fails when the counter is near overflow, and then it is set, which is all a
    // wake-up needs.
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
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
    m_messages.clear();
    m_lastError = reason;
    const auto seconds = (retryIn.count() + 999) / 1000;
    emit failed(QStringLiteral("%1; trying again in %2 s").arg(reason).arg(seconds));
    emit stateChanged(false, reason);
}

void MqttClient::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    if (m_thread.joinable()) {
        // The network thread publishes what was handed over, then "offline", and waits for
        // the broker to confirm that.
        m_stop.store(true);
        Wake();
        m_thread.join();
    }
    m_up = false;
    m_queue.clear();
    m_messages.clear();
    m_events.clear();
    m_queuedBytes = 0;
}

// --- network thread ---

void MqttClient::Run() {
    // Named, so that its wake-ups and time can be told apart (scripts/measure-headless).
    pthread_setname_np(pthread_self(), "veltora-mqtt");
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
        WaitForWake(delay);
        delay = std::min(delay * 2, m_limits.lastRetry);
    }
}

void MqttClient::WaitForWake(std::chrono::milliseconds ms) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + ms;
    while (!m_stop.load()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(left)) > 0) {
            // A hand-over that raced the connection's loss: it waits for the next attempt,
            // which takes it whether woken or not.
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

int MqttClient::Attempt() {
    m_connackRc = 0;
    m_lastLogError.clear();
    m_savedErrno = 0;
    errno = 0;
    const int rc = mosquitto_connect_async(m_mosq, m_connection.host.c_str(), m_connection.port,
                                           m_limits.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_savedErrno = errno;
        return rc;
    }
    m_lowWater = 1;  // a new socket's
    while (!m_stop.load()) {
        const int passed = Pass(kLoopMs);
        if (passed != MOSQ_ERR_SUCCESS) return passed;
    }
    if (m_netUp) Drain();
    return MOSQ_ERR_SUCCESS;
}

int MqttClient::PublishHandedOver() {
    {
        const std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_publishing.swap(m_handOver);
        // The last batch's reports go back for the caller to write the next ones in.
        for (std::string& spare : m_published) {
            if (m_returned.size() >= kWindow) break;
            m_returned.push_back(std::move(spare));
        }
    }
    m_published.clear();
    if (m_publishing.empty()) return 0;
    // With a log callback the library formats a debug line for every message it queues; it
    // logs no error while only queueing, which is all publishing does here.
    mosquitto_log_callback_set(m_mosq, nullptr);
    for (Outgoing& m : m_publishing) {
        const std::string& topic = m.topic.empty() ? m_reportTopic : m.topic;
        const int rc =
            mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), 1, m.retain);
        // Without a socket the library still keeps a QoS 1 message and sends it after the
        // next connect; anything else (out of memory) it did not take.
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
            m_inFlight.fetch_sub(1);
            m_refused.fetch_add(1);
        }
    }
    mosquitto_log_callback_set(m_mosq, &MqttClient::OnLog);
    const int count = static_cast<int>(m_publishing.size());
    // The library has copied them. A report's storage is kept to be written in again: made
    // on the caller's thread and freed here, each cost a call into the allocator on both
    // threads (and this one the lock of the other's arena).
    for (Outgoing& m : m_publishing) {
        if (m.topic.empty() && m.payload.capacity() <= kSpareCapacity) {
            m.payload.clear();
            m_published.push_back(std::move(m.payload));
        }
    }
    m_publishing.clear();
    return count;
}

int MqttClient::Pass(int timeoutMs) {
    const int sock = mosquitto_socket(m_mosq);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    // Once up, the broker's confirmations are read on the passes that the hand-overs and
    // the timeout make anyway: waking for them as well doubled the thread's wake-ups at
    // the full line. They are waited for when the caller waits for room or Stop for
    // "offline"; a connection's loss is then seen at the next pass, within kLoopMs (an
    // error at once). Under TLS a write may need a read, and before the broker's CONNACK
    // there is nothing else to wait for.
    const bool offlineDue = m_offlineMid >= 0 && !m_offlineDone;
    const bool awaitReplies = !m_netUp || m_connection.tls || offlineDue || m_pumpWanted.load();
    if (awaitReplies) SetLowWater(sock);
    const short events = static_cast<short>((awaitReplies ? POLLIN : 0) |
                                            (mosquitto_want_write(m_mosq) ? POLLOUT : 0));
    pollfd fds[2] = {{sock, events, 0}, {m_wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        m_savedErrno = errno;
        return MOSQ_ERR_ERRNO;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(m_wakeFd, &count, sizeof count);
    }
    // The library stops reading or writing when errno says EAGAIN, whatever set it.
    const auto failed = [this](int rc) {
        m_savedErrno = errno;
        return rc;
    };
    // Read on every pass, woken by the socket or not: the low-water mark below hides what
    // is less than all the confirmations due, and a TLS handshake goes on here too.
    m_confirmed = 0;
    errno = 0;
    // Up on a plain connection, the library has only debug lines to say while reading (one
    // formatted for every confirmation): the log callback is set only while its errors can
    // tell something (a connect, TLS).
    const bool quiet = m_netUp && !m_connection.tls;
    if (quiet) mosquitto_log_callback_set(m_mosq, nullptr);
    int rc = mosquitto_loop_read(m_mosq, 1);
    if (quiet) mosquitto_log_callback_set(m_mosq, &MqttClient::OnLog);
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc);
    // The caller waits for room: told once for all this pass confirmed.
    if (m_confirmed > 0 && m_pumpWanted.exchange(false)) {
        QMetaObject::invokeMethod(
            this, [this] { Pump(); }, Qt::QueuedConnection);
    }
    // Published after the reading, not before: for each confirmation the library walks
    // the list of messages unconfirmed, which then holds the batch before alone, not this
    // one too. Taken whether woken or not: a hand-over may wait from before this connection.
    PublishHandedOver();
    errno = 0;
    rc = mosquitto_loop_misc(m_mosq);  // keep-alive: may queue a ping
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc);
    // The library writes each message with a send of its own. Nagle's algorithm, which it
    // leaves on, sends the first at once and holds the rest until the broker's TCP
    // acknowledgement, so a batch leaves in a few segments. Corking the socket around the
    // write did that too, but then this thread's uncork sent the batch, and on loopback took
    // the broker's side of TCP as well: with the acknowledgement, the kernel sends it where
    // that is handled. The broker answers each message with a confirmation, so the
    // acknowledgement is never held back for long.
    if (mosquitto_want_write(m_mosq)) {
        errno = 0;
        rc = mosquitto_loop_write(m_mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS) return failed(rc);  // the library closed the socket
    }
    return MOSQ_ERR_SUCCESS;
}

void MqttClient::SetLowWater(int sock) {
    // The broker confirms each message in a packet of its own, mostly in a segment of its
    // own: woken at each, this thread would wake once a message. The socket counts as
    // readable only once the last confirmation due has begun to arrive (4 bytes each, less
    // up to 3 the library may hold of one read in part; more under TLS, which then wakes it
    // sooner), or at its end or error; the timeout reads whatever came. Before the broker
    // accepts the connection, any byte counts. Set only before a wait for the socket: a
    // pass that does not wait for it reads whatever came, whatever the mark says.
    const int due = m_inFlight.load() + (m_offlineMid >= 0 && !m_offlineDone ? 1 : 0);
    const int lowWater = m_netUp ? std::max(1, 4 * due - 3) : 1;
    if (lowWater != m_lowWater &&
        ::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0) {
        m_lowWater = lowWater;
    }
}

void MqttClient::Drain() {
    using Clock = std::chrono::steady_clock;
    // What was handed over before Stop goes out before "offline".
    PublishHandedOver();
    if (mosquitto_publish(m_mosq, &m_offlineMid, m_stateTopic.c_str(),
                          static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                          true) != MOSQ_ERR_SUCCESS) {
        m_offlineMid = -1;
    }
    const auto offlineBy = Clock::now() + kOfflineWait;
    while (m_offlineMid >= 0 && !m_offlineDone && Clock::now() < offlineBy) {
        if (Pass(100) != MOSQ_ERR_SUCCESS) return;
    }
    // A clean disconnect: the broker does not publish the last will.
    mosquitto_disconnect(m_mosq);
    const auto disconnectedBy = Clock::now() + kDisconnectWait;
    while (Clock::now() < disconnectedBy) {
        if (Pass(100) != MOSQ_ERR_SUCCESS) break;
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
    if (mid == client->m_offlineMid) {
        client->m_offlineDone = true;
        return;
    }
    client->m_inFlight.fetch_sub(1);
    client->m_delivered.fetch_add(1);
    ++client->m_confirmed;
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr)
        static_cast<MqttClient*>(self)->m_lastLogError = text;
}

}  // namespace veltora
