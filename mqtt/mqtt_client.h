#pragma once
// The monitor's connection to an MQTT broker, on libmosquitto.
//
// The caller's thread never waits on the network: the connection, its reconnects and all
// reading and writing run on a thread of the client's own, and the calls below only queue.
// Reports wait in the client's own queue until the connection can take them; while the
// broker is unreachable the queue is capped and the oldest reports are dropped (and
// counted). At most 256 messages are handed over and unconfirmed at any time.
//
// What one handler of the caller queues is handed to the network thread in one batch, with
// one wake-up; that thread publishes the batch and writes it to the socket in one go (a
// few TCP segments: Nagle's algorithm stays on), and reads the confirmations of the batch
// before on the same pass: at the full line it wakes once a receive tick.

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace veltora {

struct MqttConnection {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // with tls: empty trusts the system's certificates
    std::string user;    // empty: no login
    std::optional<std::string> password;
    std::string topicPrefix;  // topics are <prefix>/report, /tags, /status, /state
};

struct MqttLimits {
    std::size_t maxMessages = 100'000;           // reports queued at most
    std::size_t maxBytes = 64 * 1024 * 1024;     // their JSON at most
    std::chrono::milliseconds firstRetry{1000};  // doubled after each failure ...
    std::chrono::milliseconds lastRetry{30000};  // ... up to this
    int keepAliveSeconds = 15;
};

class MqttClient final : public QObject {
    Q_OBJECT
public:
    explicit MqttClient(MqttLimits limits = {}, QObject* parent = nullptr);
    ~MqttClient() override;  // Stop()

    // Connects and keeps connecting until Stop. The broker keeps <prefix>/state "offline"
    // as the client's last will; "online" is published, retained, at every connect. Call
    // once; reports queued before are sent once connected.
    void Start(const MqttConnection& connection);

    // Queues one report (QoS 1, not retained) for <prefix>/report. When the queue is over
    // its cap, the oldest queued report is dropped and counted. Reports are published one
    // message each, in the order queued.
    void QueueReport(std::string json);
    // An empty string to write the next report in (for QueueReport): the storage of one
    // already published when there is one, so that a report costs no allocation; else a
    // new string. Never fails.
    std::string TakeBuffer();

    // A message for <prefix>/<suffix> (QoS 1, not retained) that is of use only now: it is
    // dropped (not counted) while the broker is down, and beyond the few latest waiting.
    void QueueMessage(const std::string& suffix, std::string json);
    // Queues one presence event (QoS 1, not retained) for <prefix>/event, sent before the
    // reports queued with it. Over kMaxQueuedEvents the oldest is dropped and counted.
    void QueueEvent(std::string json);
    static constexpr std::size_t kMaxQueuedEvents = 10'000;

    // The latest value for <prefix>/<suffix> (QoS 1, retained): replaces one not yet sent,
    // and is sent again after every reconnect (a broker restarted without its store has
    // forgotten it).
    void SetRetained(const std::string& suffix, std::string json);

    // Publishes <prefix>/state "offline", waits up to about two seconds for the broker to
    // have it, disconnects and ends the client's thread. Without a connection it only ends
    // the thread. Reports still queued are lost. Idempotent.
    void Stop();

    bool IsStarted() const noexcept { return m_started; }
    bool IsUp() const noexcept { return m_up; }
    // Why the broker is not connected (empty while up or before the first attempt).
    const QString& LastError() const noexcept { return m_lastError; }
    // Reports dropped over the cap, and messages the library refused to take (out of
    // memory), which are not sent again.
    std::uint64_t Dropped() const noexcept { return m_dropped + m_refused.load(); }
    std::size_t Queued() const noexcept { return m_queue.size(); }
    std::size_t QueuedBytes() const noexcept { return m_queuedBytes; }
    // Reports and retained values the broker has confirmed.
    std::uint64_t Delivered() const noexcept { return m_delivered.load(); }

signals:
    // The connection came up, or went down or failed to come up (`reason` says why).
    void stateChanged(bool up, const QString& reason);
    // A connection attempt failed or the connection was lost; `message` says why and when
    // the next attempt is.
    void failed(const QString& message);

private:
    // A message handed to the network thread.
    struct Outgoing {
        std::string topic;  // empty: <prefix>/report
        std::string payload;
        bool retain = false;
    };

    // Network thread.
    void Run();
    int Attempt();
    // One wait for the socket or a wake-up (at most `timeoutMs`), then the batch handed
    // over is published, what arrived is read and what is due is written. Returns the
    // library's error when the connection failed or is gone, with m_savedErrno set.
    int Pass(int timeoutMs);
    // Sets the socket's SO_RCVLOWAT to the confirmations due.
    void SetLowWater(int sock);
    // Publishes the messages handed over; returns how many.
    int PublishHandedOver();
    // Waits up to `ms` or until woken.
    void WaitForWake(std::chrono::milliseconds ms);
    void Drain();
    QString Describe(int rc, int savedErrno) const;
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    // Either thread: wakes the network thread (once, however often called before it runs).
    void Wake();

    // Caller's thread.
    void HandleUp();
    void HandleDown(const QString& reason, std::chrono::milliseconds retryIn);
    // Runs Pump once the running handler has returned: the reports of one receive tick are
    // handed over together, waking the network thread once rather than once a report.
    void SchedulePump();
    void Pump();

    const MqttLimits m_limits;
    MqttConnection m_connection;
    std::string m_reportTopic;
    std::string m_stateTopic;
    mosquitto* m_mosq = nullptr;
    std::thread m_thread;

    // Caller's thread only.
    bool m_started = false;
    bool m_stopped = false;
    bool m_up = false;
    QString m_lastError;
    std::deque<std::string> m_queue;
    std::deque<std::string> m_events;
    std::size_t m_queuedBytes = 0;
    std::uint64_t m_dropped = 0;
    std::map<std::string, std::string> m_retained;  // suffix -> latest value
    std::set<std::string> m_retainedDirty;
    std::deque<std::pair<std::string, std::string>> m_messages;  // suffix, payload
    bool m_onlineDue = false;
    std::vector<std::string> m_spare;  // published reports' storage, for TakeBuffer
    bool m_pumpScheduled = false;

    // Shared with the network thread.
    std::atomic<bool> m_stop{false};
    int m_wakeFd = -1;  // an eventfd: the caller's hand-over and Stop
    std::mutex m_handOverMutex;
    std::vector<Outgoing> m_handOver;     // at most kWindow, as they count in m_inFlight
    std::vector<std::string> m_returned;  // published reports' storage, at most kWindow
    // Messages handed over and not yet confirmed ("offline" aside). Confirmations are
    // counted on the network thread; the caller's thread hears of them only when it waits
    // for room (m_pumpWanted), and then once a read pass, not once a message.
    std::atomic<int> m_inFlight{0};
    std::atomic<bool> m_pumpWanted{false};
    std::atomic<std::uint64_t> m_delivered{0};
    std::atomic<std::uint64_t> m_refused{0};

    // Network thread only.
    bool m_netUp = false;        // CONNACK accepted on the current connection
    int m_connackRc = 0;         // the broker's refusal on the current attempt, 0 if none
    std::string m_lastLogError;  // the library's latest error line (TLS details)
    int m_savedErrno = 0;
    bool m_offlineDone = false;
    int m_offlineMid = -1;                 // the message id of "offline" on the way, -1 while none
    int m_confirmed = 0;                   // confirmations read in the current pass
    int m_lowWater = 1;                    // the socket's SO_RCVLOWAT
    std::vector<Outgoing> m_publishing;    // the batch being published (its storage kept)
    std::vector<std::string> m_published;  // its reports' storage, to be returned
};

}  // namespace veltora
