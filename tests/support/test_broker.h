#pragma once
// A real broker for the tests: Debian's mosquitto on a free loopback port with a generated
// configuration, and a subscriber on libmosquitto that keeps what it receives.

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltora::testing {

// A loopback port nothing listens on right now.
inline quint16 FreePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
    return server.serverPort();
}

class TestBroker {
public:
    // `dir` holds the configuration, the store and anything the broker must read.
    explicit TestBroker(const QString& dir) : m_dir(dir), m_port(FreePort()) {}
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;
    ~TestBroker() { Stop(); }

    quint16 Port() const { return m_port; }

    // `listener` replaces the plain listener's extra lines (certificates, say); `global`
    // are lines for the whole broker (a password file, say). False when it did not come up
    // within five seconds; Log() says why.
    bool Start(const QStringList& listener = {},
               const QStringList& global = {"allow_anonymous true"}) {
        QStringList lines{QStringLiteral("listener %1 127.0.0.1").arg(m_port)};
        lines += listener;
        lines += global;
        // The store keeps sessions and retained messages over a restart, as a site's does.
        lines << "persistence true" << QStringLiteral("persistence_location %1/").arg(m_dir)
              << "log_dest stderr"
              << "log_type error"
              << "log_type warning"
              << "log_type notice";
        // As root the broker would become the user "mosquitto", who cannot read the
        // temporary folder.
        if (::geteuid() == 0) lines << "user root";
        QFile conf(m_dir + QStringLiteral("/mosquitto.conf"));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        conf.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        conf.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
        if (!m_process.waitForStarted(5000)) return false;
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (m_process.state() != QProcess::Running) return false;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200)) return true;
            QThread::msleep(50);
        }
        return false;
    }

    // SIGTERM: the broker saves its store and ends.
    void Stop() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        m_log += m_process.readAll();
    }

    // Stops the broker where it stands (SIGSTOP): it takes in nothing and answers nothing,
    // as a broker behind a cut cable.
    void Freeze() { ::kill(static_cast<pid_t>(m_process.processId()), SIGSTOP); }

    // SIGKILL: gone without saving its store, what it had not answered never answered.
    void Kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
        m_log += m_process.readAll();
    }

    QByteArray Log() { return m_log + m_process.readAll(); }

private:
    QString m_dir;
    quint16 m_port;
    QProcess m_process;
    QByteArray m_log;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::int64_t wallMs = 0;  // when it arrived, ms since the Unix epoch
};

// Subscribes to `topic` at QoS 1 on its own thread (mosquitto_loop_start) and keeps every
// message. With a `clientId` and `persistent`, its session outlives a broker restart: the
// broker keeps what arrives meanwhile.
class TestSubscriber {
public:
    TestSubscriber() { mosquitto_lib_init(); }
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;
    ~TestSubscriber() {
        if (m_mosq == nullptr) return;
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    // False when the client could not be set up or the first connection failed.
    bool Connect(quint16 port, const std::string& topic, const char* clientId = nullptr,
                 bool persistent = false) {
        m_topic = topic;
        m_mosq = mosquitto_new(clientId, !persistent, this);
        if (m_mosq == nullptr) return false;
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
            if (rc != 0) return;
            auto* s = static_cast<TestSubscriber*>(self);
            mosquitto_subscribe(m, nullptr, s->m_topic.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<TestSubscriber*>(self);
            const std::lock_guard<std::mutex> lock(s->m_mutex);
            ++s->m_subscriptions;
        });
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* s = static_cast<TestSubscriber*>(self);
                if (getenv("SLOWSUB")) QThread::usleep(300);
                const std::lock_guard<std::mutex> lock(s->m_mutex);
                s->m_messages.push_back({m->topic,
                                         std::string(static_cast<const char*>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen)),
                                         m->retain, QDateTime::currentMSecsSinceEpoch()});
            });
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }

    int Subscriptions() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscriptions;
    }

    std::vector<Received> Messages() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    // How many messages arrived on topics beginning with `prefix`; counted in place, for a
    // test that polls while thousands arrive.
    std::size_t CountPrefixed(const std::string& prefix) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const Received& m : m_messages) n += m.topic.rfind(prefix, 0) == 0;
        return n;
    }

    // The payloads received on topics ending in `suffix`, in order.
    std::vector<std::string> Payloads(const std::string& suffix) {
        std::vector<std::string> out;
        for (const Received& m : Messages()) {
            if (m.topic.size() >= suffix.size() &&
                m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(m.payload);
            }
        }
        return out;
    }

    // The last payload on a topic ending in `suffix`, or "" when none.
    std::string Last(const std::string& suffix) {
        const auto all = Payloads(suffix);
        return all.empty() ? std::string() : all.back();
    }

private:
    mosquitto* m_mosq = nullptr;
    std::string m_topic;
    std::mutex m_mutex;
    std::vector<Received> m_messages;
    int m_subscriptions = 0;
};

// Publishes `messages` (topic, payload) in order on one new connection at QoS 1, as a
// monitor would, and waits up to ten seconds until the broker has acknowledged them all.
// False when the connection or a publish failed, or not all were acknowledged in time.
inline bool PublishAll(quint16 port,
                       const std::vector<std::pair<std::string, std::string>>& messages) {
    mosquitto_lib_init();
    std::atomic<int> acknowledged{0};
    mosquitto* m = mosquitto_new(nullptr, true, &acknowledged);
    if (m == nullptr) return false;
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* self, int) { static_cast<std::atomic<int>*>(self)->fetch_add(1); });
    bool ok = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    for (const auto& [topic, payload] : messages) {
        ok = ok && mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    for (int i = 0; ok && i < 1000 && acknowledged < static_cast<int>(messages.size()); ++i)
        mosquitto_loop(m, 10, 1);
    ok = ok && acknowledged == static_cast<int>(messages.size());
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return ok;
}

// One message, as PublishAll.
inline bool Publish(quint16 port, const QString& topic, const QString& payload) {
    return PublishAll(port, {{topic.toStdString(), payload.toStdString()}});
}

}  // namespace veltora::testing
