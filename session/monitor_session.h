#pragma once
// The monitor every face shares: the link, the intake and its tag table, the two ticks,
// the log and its place, opening (once, or again every second), the reader's outages, the
// report rate, the session capture, the tag view's sample history and the MQTT outlet. A
// face (the window, the headless console) starts one from the parsed command line and
// draws what it publishes: the counters and the Data text after each receive tick, the
// structured tag summary after each tag tick, and the link's comings and goings.
//
// Qt Core only. Everything here runs on the thread that made the session, a tick to its
// end before the next starts; other threads (the link's reader, the broker's) only hand
// data over through their own bounded queues.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/history_feed.h"
#include "intake/clock.h"
#include "intake/packet_intake.h"
#include "log/log_place.h"
#include "mqtt/presence_json.h"
#include "names/tag_names.h"
#include "serial/port_link.h"
#include "session/capture_control.h"
#include "session/report_rate.h"
#include "session/session_options.h"
#include "session/tag_history.h"
#include "tags/tag_summary.h"

namespace veltora {

class MqttOutlet;

// A presence event as the session publishes it: the event, and what it is told with (the
// reader's name, the tag's name, the tag table's strength figure at that moment).
struct PresenceNews {
    PresenceEvent event;
    PresenceContext context;
};

// The history's state as a face shows it.
struct HistoryState {
    bool on = false;            // writing, or trying to
    std::string problem;        // "history off: ..." or "history: ... (retrying)"; empty when fine
    std::uint64_t dropped = 0;  // reports and visit changes dropped for want of room
};

// The receive tick's figures after a tick, as the Data pane and the status line read them.
struct ReceiveFigures {
    double packets = 0.0;
    std::int64_t errors = 0;
    std::int64_t data = 0;
    // The receive status text: present when the tick brought input (the Data pane's text).
    std::optional<std::string> status;
};

// Where the log goes for `logFile` (--log-file; empty: the usual place). A named file that
// cannot be a log gives a place without a path and the reason in `failure`.
LogPlace SessionLogPlace(const QString& logFile, const LogPlaceSystem& system);

class MonitorSession final : public QObject {
    Q_OBJECT
public:
    static constexpr int kCheckBufferMs = 100;
    static constexpr int kCheckTagsMs = 500;
    static constexpr int kSecondMs = 1000;
    static constexpr int kOpenRetryMs = 1000;

    // `link` is opened by Open or OpenRetrying; `clock` must outlive the session. Accepted
    // reports go to `logPlace`'s file while logging. Logging starts switched off whatever
    // `options.log` says: the face switches it on with SetLogging, which can fail. The
    // capture `options.capture` asks for is armed at once (it starts when the port opens),
    // and with `options.mqtt` the outlet is made (it starts publishing when the port opens,
    // or at OpenRetrying).
    MonitorSession(Clock& clock, std::unique_ptr<PortLink> link, LogPlace logPlace,
                   SessionOptions options = {}, QObject* parent = nullptr);
    ~MonitorSession() override;

    const SessionOptions& Options() const noexcept { return m_options; }

    // The most rows the tag table built by an open holds (kMaxTagRows unless set).
    void SetMaxTagRows(std::size_t rows) noexcept { m_maxTagRows = rows; }

    // One try at opening `portText` (the window's Open): builds a new empty tag table, hands
    // the text to the link and opens it. On success starts both ticks and the second tick,
    // starts publishing, starts a capture waiting for the port and returns an empty string.
    // On failure returns the link's message and changes nothing else, so it may be tried
    // again. Does nothing (returns empty) once the session is stopped or already open.
    QString Open(const QString& portText);

    // Opens the options' port and keeps trying every second until it opens (the headless
    // face): publishing starts at once, the link read as gone until the port opens. Each
    // failure that differs from the one before is emitted as openFailed.
    void OpenRetrying();

    // Ends the session after the running tick: stops every tick, publishes the last status
    // and "offline" when publishing, and releases the port (which ends a capture). Later
    // calls do nothing.
    void Stop();

    // The receive tick (100 ms): reads the link, logging while on, and publishes received().
    // A log failure switches logging off and is published as logFailed.
    void CheckBuffer();
    // The tag tick (500 ms): ages the tags, publishes tagsChecked() when there is a summary,
    // then tagTickDone().
    void CheckTags();
    // The second tick: the counters to the broker, then secondTick().
    void EverySecond();

    // Logging: switching it on first makes the place's folder; when that fails, or the place
    // has no path, logging stays off and the reason is returned. Empty on success.
    QString SetLogging(bool on);
    bool Logging() const noexcept { return m_logging; }
    const LogPlace& Place() const noexcept { return m_logPlace; }

    // An open has succeeded (the reader may have gone since).
    bool IsOpen() const noexcept { return m_open; }
    // Open, and the reader there now.
    bool Reading() const noexcept { return m_open && !m_lost; }
    bool Stopped() const noexcept { return m_stopped; }
    // The device read: empty until an open succeeds, and after Stop.
    QString Device() const;
    // Readers lost since the session began, and when the last went (wall ms; 0: none).
    int Outages() const noexcept { return m_outages; }
    std::int64_t LastOutageWallMs() const noexcept { return m_lastOutageWallMs; }
    // Reports per second over the last few seconds; nothing until two ticks lie apart.
    std::optional<double> ReportsPerSecond() const { return m_rate.PerSecond(); }
    // The last tag tick's summary; nothing before the first.
    const std::optional<TagSummary>& LastSummary() const noexcept { return m_lastSummary; }
    // Whether the last tag tick's summary differs from the one before it (the first always
    // does), so that a face may leave what it drew from the one before.
    bool LastSummaryChanged() const noexcept { return m_lastSummaryChanged; }
    ReceiveFigures Figures() const;

    const PacketIntake& Intake() const noexcept { return m_intake; }
    PacketIntake& Intake() noexcept { return m_intake; }
    CaptureControl& Capture() noexcept { return m_capture; }
    Clock& SessionClock() noexcept { return m_clock; }
    // The MQTT outlet; nullptr without --mqtt.
    MqttOutlet* Mqtt() noexcept { return m_mqtt.get(); }
    const MqttOutlet* Mqtt() const noexcept { return m_mqtt.get(); }
    // The tag names (--names, or the usual file), checked for changes at every tag tick.
    const TagNames& Names() const noexcept { return m_names; }
    // The link; nullptr after Stop.
    PortLink* Link() noexcept { return m_link.get(); }

    // The visits of every accepted report, fed in order on this thread.
    const VisitTracker& Visits() noexcept { return m_feed.Tracker(); }
    // The reader's name in the history and the events: --reader, else <host name>/<device>
    // once the port is known (empty before).
    const QString& ReaderName() const noexcept { return m_readerName; }
    // The history's state: off with a reason when refused or without a place, failing with
    // a reason while retried, and what it dropped. Off without a reason under --no-history.
    HistoryState PresenceHistory() const;
    // The history's writer; nullptr under --no-history or before the first open.
    HistoryWriter* HistoryFile() noexcept { return m_feed.Writer(); }

    // The tag view's sample history, kept from the first call on for every report accepted
    // after it; later calls return the same history (their limits are ignored). A face that
    // never asks keeps none.
    TagHistory& KeepTagHistory(HistoryLimits limits = {});
    const TagHistory* History() const noexcept { return m_history.get(); }

signals:
    // An open succeeded; the ticks run from now on.
    void opened(const QString& device);
    // OpenRetrying's try failed with `message` (only when it differs from the last).
    void openFailed(const QString& message);
    // A receive tick has run.
    void received(const ReceiveFigures& figures);
    // A tag tick produced `summary`.
    void tagsChecked(const TagSummary& summary);
    // A tag tick has run, whether or not it produced a summary (after tagsChecked).
    void tagTickDone();
    // The second tick has run (after the counters went to the broker).
    void secondTick();
    // A line of the log could not be written: logging is off now.
    void logFailed(const QString& message);
    // The names file was read again (at a tag tick, before tagsChecked): names may differ.
    void namesChanged();
    // The bad lines of a read of the names file, or why it could not be read, one message
    // each ("FILE: line N: why").
    void namesProblems(const QStringList& messages);
    // The reader went away, or came back.
    void linkLost(const QString& device, const QString& reason);
    void linkRestored(const QString& device);
    // A tag arrived, departed or went missing (after the tick that found it).
    void presence(const veltora::PresenceNews& news);

private:
    void StartTicks();
    void PublishStatus();
    bool CheckNames();
    void OnLinkLost(const QString& device, const QString& reason);
    void OnLinkRestored(const QString& device);
    // Names the reader and starts the history's writer for `device` (only the first call).
    void StartHistory(const QString& device);
    // Publishes the events the feed gathered.
    void PublishPresence();

    SessionOptions m_options;
    Clock& m_clock;
    std::unique_ptr<PortLink> m_link;
    LogPlace m_logPlace;
    CaptureControl m_capture;  // before the intake, which runs on its tick clock
    PacketIntake m_intake;
    std::unique_ptr<TagHistory> m_history;
    TagNames m_names;
    std::unique_ptr<MqttOutlet> m_mqtt;
    HistoryFeed m_feed;
    std::vector<PresenceEvent> m_events;
    QString m_readerName;
    std::string m_historyPlaceFailure;
    bool m_expectedSet = false;  // the visits know the named tags
    ReportRate m_rate;
    std::optional<TagSummary> m_lastSummary;
    bool m_lastSummaryChanged = false;
    std::size_t m_maxTagRows = kMaxTagRows;
    bool m_logging = false;
    bool m_open = false;
    bool m_lost = false;
    bool m_stopped = false;
    bool m_retrying = false;
    int m_outages = 0;
    std::int64_t m_lastOutageWallMs = 0;
    QString m_lastOpenFailure;
    QTimer* m_tmrOpen = nullptr;
    QTimer* m_tmrCheckBuffer = nullptr;
    QTimer* m_tmrCheckTags = nullptr;
    QTimer* m_tmrSecond = nullptr;
};

}  // namespace veltora
