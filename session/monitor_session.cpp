#include "session/monitor_session.h"

#include <QFile>
#include <QSysInfo>
#include <utility>

#include "history/history_place.h"
#include "mqtt/mqtt_json.h"
#include "mqtt/mqtt_outlet.h"
#include "mqtt/mqtt_settings.h"
#include "serial/tty_link.h"

namespace veltora {
namespace {

QString Local(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QTimer* NamedTimer(QObject* parent, const char* name, int ms) {
    auto* timer = new QTimer(parent);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(ms);
    return timer;
}

}  // namespace

LogPlace SessionLogPlace(const QString& logFile, const LogPlaceSystem& system) {
    // Beside a user's own install, else the user's state folder; a named file may be a link
    // to one.
    return logFile.isEmpty() ? DefaultLogPlace(system)
                             : NamedLogPlace(QFile::encodeName(logFile).toStdString(), system);
}

MonitorSession::MonitorSession(Clock& clock, std::unique_ptr<PortLink> link, LogPlace logPlace,
                               SessionOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(clock),
      m_link(std::move(link)),
      m_logPlace(std::move(logPlace)),
      m_capture(clock),
      m_intake(m_capture.TickClock(), PacketLog(m_logPlace.path, m_logPlace.links)),
      m_feed(VisitOptions{m_options.history.awayAfterSeconds * 1000,
                          m_options.history.missingAfterSeconds * 1000}) {
    setObjectName(QStringLiteral("session"));
    m_tmrOpen = NamedTimer(this, "tmrOpen", kOpenRetryMs);
    connect(m_tmrOpen, &QTimer::timeout, this, [this] { Open(m_options.port); });
    m_tmrCheckBuffer = NamedTimer(this, "tmrCheckBuffer", kCheckBufferMs);
    connect(m_tmrCheckBuffer, &QTimer::timeout, this, &MonitorSession::CheckBuffer);
    m_tmrCheckTags = NamedTimer(this, "tmrCheckTags", kCheckTagsMs);
    connect(m_tmrCheckTags, &QTimer::timeout, this, &MonitorSession::CheckTags);
    m_tmrSecond = NamedTimer(this, "tmrSecond", kSecondMs);
    connect(m_tmrSecond, &QTimer::timeout, this, &MonitorSession::EverySecond);

    if (m_link) {
        // A child too, so that it can be found by name ("oCom"); the session deletes it.
        m_link->setParent(this);
        m_link->setObjectName(QStringLiteral("oCom"));
        // The link's port is the window's "1" until an open hands it what was typed.
        m_link->SetCommPort(m_options.port.isEmpty() ? QStringLiteral("1") : m_options.port);
        m_link->SetBaud(m_options.baud);
        connect(m_link.get(), &PortLink::linkLost, this, &MonitorSession::OnLinkLost);
        connect(m_link.get(), &PortLink::linkRestored, this, &MonitorSession::OnLinkRestored);
        m_capture.Attach(*m_link);
    }
    m_capture.SetMaxBytes(m_options.capture.maxBytes);
    // Armed now; it starts when the port opens.
    if (!m_options.capture.file.isEmpty()) m_capture.Start(m_options.capture.file, false);

    if (!m_options.names.file.isEmpty()) {
        // Read now, so the first tick has the names; its problems are said at that tick,
        // when the faces listen.
        m_names = TagNames(m_options.names.file.toStdString(), m_options.names.required);
        m_names.Check();
    }
    // Visits first, so that the events of a tick come in report order whatever follows.
    m_intake.AddPacketObserver([this](const PacketFields& packet, const ClockReading& reading) {
        m_feed.Report(packet, reading, m_events);
    });
    if (!m_options.history.reader.isEmpty()) m_readerName = m_options.history.reader;

    if (m_options.mqtt) {
        m_mqtt = std::make_unique<MqttOutlet>(*m_options.mqtt, clock);
        m_mqtt->SetNames(&m_names);
        MqttOutlet* outlet = m_mqtt.get();
        m_intake.AddPacketObserver(
            [outlet](const PacketFields& packet, const ClockReading& reading) {
                outlet->OnPacket(packet, reading);
            });
    }
}

MonitorSession::~MonitorSession() {
    // The last hand-over is written and the file closed even without Stop.
    std::vector<PresenceEvent> ignored;
    m_feed.Stop(m_clock.Now(), ignored);
}

void MonitorSession::StartHistory(const QString& device) {
    if (m_readerName.isEmpty()) {
        // As the default MQTT topic names it, without its "veltora/".
        m_readerName = DefaultTopicPrefix(QSysInfo::machineHostName(), device)
                           .mid(static_cast<qsizetype>(sizeof "veltora/" - 1));
    }
    const HistoryOptions& h = m_options.history;
    if (!h.on || m_feed.Writer() != nullptr || !m_historyPlaceFailure.empty()) return;
    const LogPlaceSystem system = RealLogPlaceSystem();
    const HistoryPlace place =
        h.file.isEmpty() ? DefaultHistoryPlace(system)
                         : NamedHistoryPlace(QFile::encodeName(h.file).toStdString(), system);
    if (std::string failure = PrepareHistoryPlace(place); !failure.empty()) {
        m_historyPlaceFailure = std::move(failure);
        return;
    }
    HistorySettings settings;
    settings.path = place.path;
    settings.reader = m_readerName.toStdString();
    settings.keepMinutesMs = h.keepMinutesDays * kDayMs;
    settings.keepVisitsMs = h.keepVisitsDays * kDayMs;
    settings.maxBytes = h.maxBytes;
    m_feed.StartWriting(std::move(settings));
}

HistoryState MonitorSession::PresenceHistory() const {
    HistoryState state;
    if (!m_options.history.on) return state;
    if (!m_historyPlaceFailure.empty()) {
        state.problem = "history off: " + m_historyPlaceFailure;
        return state;
    }
    const HistoryWriter* writer = m_feed.Writer();
    if (writer == nullptr) {
        state.on = true;
        return state;
    }
    const HistoryStatus status = writer->Status();
    state.dropped = status.droppedReports + status.droppedVisits;
    switch (status.state) {
        case HistoryStatus::State::Off:
            state.problem = "history off: " + status.message;
            break;
        case HistoryStatus::State::Failing:
            state.on = true;
            state.problem = "history: " + status.message + " (retrying)";
            break;
        case HistoryStatus::State::Starting:
        case HistoryStatus::State::On:
        case HistoryStatus::State::Finished:
            state.on = true;
            break;
    }
    return state;
}

void MonitorSession::PublishPresence() {
    if (m_events.empty()) return;
    // Swapped out first: a slot may run a tick of its own.
    std::vector<PresenceEvent> events;
    events.swap(m_events);
    const std::string reader = m_readerName.toStdString();
    for (const PresenceEvent& event : events) {
        PresenceNews news{event, {reader, std::nullopt, std::nullopt}};
        if (const std::string_view name = m_names.Find(event.tag); !name.empty()) {
            news.context.name = std::string(name);
        }
        if (const TagRecord* row = m_intake.rsTags().Find(event.tag)) {
            news.context.strength = row->MaxStrength;
        }
        if (m_mqtt) m_mqtt->OnPresence(PresenceJson(news.event, news.context));
        emit presence(news);
    }
}

TagHistory& MonitorSession::KeepTagHistory(HistoryLimits limits) {
    if (!m_history) {
        m_history = std::make_unique<TagHistory>(limits);
        TagHistory* history = m_history.get();
        m_intake.AddPacketObserver(
            [history](const PacketFields& packet, const ClockReading& reading) {
                history->Record(packet, reading);
            });
    }
    return *m_history;
}

QString MonitorSession::Device() const {
    return m_link ? m_link->DeviceName() : QString();
}

QString MonitorSession::Open(const QString& portText) {
    if (m_stopped || m_open || !m_link) return {};
    m_intake.dbBuildRS(m_maxTagRows);
    m_link->SetCommPort(portText);
    const QString failure = m_link->PortOpen();
    if (!failure.isEmpty()) {
        // Retrying, a failure is said when it changes, not every second.
        if (m_retrying && failure != m_lastOpenFailure) emit openFailed(failure);
        m_lastOpenFailure = failure;
        return failure;
    }
    m_tmrOpen->stop();
    m_open = true;
    m_lost = false;
    StartTicks();
    emit opened(m_link->DeviceName());
    return {};
}

void MonitorSession::OpenRetrying() {
    if (m_stopped || m_open || !m_link) return;
    if (m_mqtt) {
        // The default topic names the device; one that is missing now names it as typed.
        const PortResolution resolved = ResolvePort(m_options.port);
        m_mqtt->Start(resolved.device.isEmpty() ? m_options.port : resolved.device);
    }
    m_retrying = true;
    {
        const PortResolution resolved = ResolvePort(m_options.port);
        StartHistory(resolved.device.isEmpty() ? m_options.port : resolved.device);
    }
    if (!Open(m_options.port).isEmpty()) m_tmrOpen->start();
    // After the retry timer, so that a second tick that meets a retry sees its outcome.
    if (!m_tmrSecond->isActive()) m_tmrSecond->start();
}

void MonitorSession::StartTicks() {
    m_rate.Clear();
    m_rate.Sample(m_clock.Now().monotonicMs, m_intake.dPackets());
    m_capture.PortOpened(m_logging);
    if (m_mqtt) m_mqtt->Start(m_link->DeviceName());  // only the first start counts
    StartHistory(m_link->DeviceName());               // likewise
    m_tmrCheckBuffer->start();
    m_tmrCheckTags->start();
    // Keeps its phase when already running (retrying): the status then shows the open at
    // once, in the second it happened.
    if (!m_tmrSecond->isActive()) m_tmrSecond->start();
}

void MonitorSession::Stop() {
    if (m_stopped) return;
    m_tmrOpen->stop();
    m_tmrCheckBuffer->stop();
    m_tmrCheckTags->stop();
    m_tmrSecond->stop();
    PublishStatus();
    m_stopped = true;
    // Open visits end at their last report; no departure is told for them, as the monitor
    // going is no departure (its MQTT state says "offline").
    std::vector<PresenceEvent> closed;
    m_feed.Stop(m_clock.Now(), closed);
    if (m_mqtt) m_mqtt->Stop();
    // Released now rather than at exit; a capture ends with it.
    m_link.reset();
}

QString MonitorSession::SetLogging(bool on) {
    if (on && !m_logging) {
        if (const std::string failure = PrepareLogPlace(m_logPlace); !failure.empty()) {
            return Local(failure);
        }
    }
    m_logging = on;
    return {};
}

ReceiveFigures MonitorSession::Figures() const {
    ReceiveFigures figures;
    figures.packets = m_intake.dPackets();
    figures.errors = m_intake.lErrors();
    figures.data = static_cast<std::int64_t>(m_intake.sBuffer().size());
    return figures;
}

void MonitorSession::CheckBuffer() {
    if (m_stopped || !m_link) return;
    m_capture.BeginReceive(m_logging);
    const PacketIntake::Tick tick = m_intake.CheckBuffer(m_capture.Source(), m_logging);
    m_capture.EndReceive();
    m_rate.Sample(m_clock.Now().monotonicMs, m_intake.dPackets());
    ReceiveFigures figures = Figures();
    figures.status = tick.status;
    if (tick.logFailure) m_logging = false;
    emit received(figures);
    if (tick.logFailure) emit logFailed(Local(*tick.logFailure));
    PublishPresence();
}

bool MonitorSession::CheckNames() {
    const bool changed = m_names.Check();
    QStringList problems;
    for (const std::string& problem : m_names.TakeProblems())
        problems << QString::fromStdString(problem);
    if (!problems.isEmpty()) emit namesProblems(problems);
    if (changed) emit namesChanged();
    return changed;
}

void MonitorSession::CheckTags() {
    if (m_stopped) return;
    const bool namesChanged = CheckNames();
    m_capture.BeginTags();
    // Written over the last summary, in its storage: a full table's summary is tens of
    // megabytes, and is held once rather than twice.
    const bool first = !m_lastSummary;
    if (first) m_lastSummary.emplace();
    const std::optional<bool> changed = m_intake.CheckTags(*m_lastSummary);
    if (first && !changed) m_lastSummary.reset();
    // The named tags are the expected ones: one not heard for --missing-after is missing.
    if (namesChanged || !m_expectedSet) {
        m_feed.Tracker().SetExpected(m_names.Tags(), m_capture.TickClock().Now());
        m_expectedSet = true;
    }
    m_feed.Tick(m_capture.TickClock().Now(), m_events);
    m_capture.EndTags();
    if (m_history) m_history->NoteTagTick(m_intake.rsTags(), m_clock.Now().monotonicMs);
    if (changed) {
        m_lastSummaryChanged = *changed;
        if (m_mqtt) m_mqtt->OnTagSummary(*m_lastSummary, *changed || namesChanged);
        emit tagsChecked(*m_lastSummary);
    }
    PublishPresence();
    emit tagTickDone();
}

void MonitorSession::PublishStatus() {
    if (!m_mqtt || !m_mqtt->IsStarted()) return;
    const ReceiveFigures now = Figures();
    StatusFigures figures;
    figures.packets = now.packets;
    figures.errors = now.errors;
    figures.data = now.data;
    figures.reading = Reading();
    m_mqtt->OnStatus(figures);
}

void MonitorSession::EverySecond() {
    if (m_stopped) return;
    PublishStatus();
    m_feed.HandOver(m_clock.Now());
    emit secondTick();
}

void MonitorSession::OnLinkLost(const QString& device, const QString& reason) {
    m_lost = true;
    ++m_outages;
    m_lastOutageWallMs = m_clock.Now().wallMs;
    m_feed.LinkLost(m_clock.Now(), reason.toStdString());
    emit linkLost(device, reason);
}

void MonitorSession::OnLinkRestored(const QString& device) {
    m_lost = false;
    m_feed.LinkRestored(m_clock.Now());
    emit linkRestored(device);
}

}  // namespace veltora
