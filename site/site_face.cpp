/*
 * Turns the monitors' messages from the broker into a picture of where each tag is, and publishes
 * what follows from it. Messages wait in the subscriber until Drain, run by its signal or by the
 * one-second tick, feeds them to the picture. Publish then takes the resulting moves and passes
 * them to the history, the outbox and the `moved` signal. Send empties the outbox as far as the
 * broker's acknowledgements allow. Reader figures and discovery configurations take a separate
 * path, straight from the tick to the subscriber.
 */
#include "site/site_face.h"

#include <QFile>
#include <cstring>

#include "history/history_place.h"
#include "log/log_place.h"
#include "site/site_output.h"

namespace veltora {

// The initializers from m_picture on read m_options, not the moved-from `options`, and rely on
// m_options being declared first. Send is connected to both acknowledgements and state changes, so
// a backlog held by the limit or a lost connection moves on without waiting for the next tick.
SiteFace::SiteFace(SiteOptions options, Clock& clock, SubscriberLimits limits, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(clock),
      m_subscriber(limits),
      m_picture(m_options.where),
      m_prefix(m_options.sitePrefix.toStdString()),
      m_siteTopic(m_options.siteTopic.toStdString()),
      m_names(m_options.namesFile.toStdString(), m_options.namesRequired) {
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &SiteFace::Tick);
    connect(&m_subscriber, &MqttSubscriber::messagesArrived, this, &SiteFace::Drain);
    connect(&m_subscriber, &MqttSubscriber::stateChanged, this, &SiteFace::stateChanged);
    connect(&m_subscriber, &MqttSubscriber::acknowledged, this, &SiteFace::Send);
    connect(&m_subscriber, &MqttSubscriber::stateChanged, this, &SiteFace::Send);
}

SiteFace::~SiteFace() {
    Stop();
}

// An MQTT "+" matches exactly one level, so each depth needs its own filter. With the site topic
// "plant", "heard" gives "plant/+/heard" through "plant/+/+/+/+/heard"; five kinds at four depths
// make 20 filters.
std::vector<MqttSubscriber::Filter> SiteFace::Filters() const {
    std::vector<MqttSubscriber::Filter> out;
    for (const char* kind : {"heard", "tags", "status", "state", "event"}) {
        std::string levels;
        for (int depth = 1; depth <= 4; ++depth) {
            levels += "/+";
            out.push_back({m_siteTopic + levels + "/" + kind, std::strcmp(kind, "heard") == 0});
        }
    }
    return out;
}

void SiteFace::Start() {
    MqttConnection connection;
    connection.host = m_options.broker.broker.host.toStdString();
    connection.port = m_options.broker.broker.port;
    connection.tls = m_options.broker.broker.tls;
    connection.caFile = m_options.broker.caFile.toStdString();
    connection.user = m_options.broker.broker.user.toStdString();
    if (m_options.broker.password) connection.password = m_options.broker.password->toStdString();
    // Read before the first message, so that the first places and moves carry the names.
    if (m_names.Check()) m_namesChanged = true;
    // Before the subscriber starts, so that the picture is already gathering what the history
    // needs when the first message is read.
    StartHistory();
    m_subscriber.Start(connection, Filters(), m_prefix + "/state");
    m_tick.start();
}

void SiteFace::StartHistory() {
    const SiteHistoryOptions& h = m_options.history;
    // A failure is kept and not tried again: a later Start returns here, as it does when a history
    // already exists.
    if (!h.on || m_history || !m_historyFailure.empty()) return;
    const LogPlaceSystem system = RealLogPlaceSystem();
    const HistoryPlace place =
        h.file.isEmpty() ? DefaultHistoryPlace(system)
                         : NamedHistoryPlace(QFile::encodeName(h.file).toStdString(), system);
    if (std::string failure = PrepareHistoryPlace(place); !failure.empty()) {
        m_historyFailure = std::move(failure);
        return;
    }
    HistorySettings settings;
    settings.path = place.path;
    settings.keepMinutesMs = h.keepMinutesDays * kDayMs;
    settings.keepVisitsMs = h.keepVisitsDays * kDayMs;
    settings.maxBytes = h.maxBytes;
    m_historyPath = place.path;
    m_history = std::make_unique<SiteHistory>(std::move(settings));
    // Switched on only here because Publish takes these entries only when there is a history.
    m_picture.KeepHeardAtWhere(true);
}

std::optional<std::string> SiteFace::HistoryText() const {
    if (!m_historyFailure.empty()) return "history off: " + m_historyFailure;
    if (!m_history) return std::nullopt;
    const HistoryStatus status = m_history->Writer().Status();
    switch (status.state) {
        case HistoryStatus::State::Off:
            return "history off: " + status.message;
        case HistoryStatus::State::Failing:
            return "history failing: " + status.message;
        default:
            return "history on: " + m_historyPath;
    }
}

const HistoryWriter* SiteFace::HistoryWriterOf() const {
    return m_history ? &m_history->Writer() : nullptr;
}

// The order matters: the last drain needs the history still open to receive its moves, and the
// subscriber still running to hand over messages and send the results.
void SiteFace::Stop() {
    m_tick.stop();
    if (m_history) {
        // What arrived before the stop is part of the stays it closes.
        Drain();
        m_history->Stop(Now().wallMs);
    }
    m_subscriber.Stop();
}

SiteTime SiteFace::Now() {
    const ClockReading now = m_clock.Now();
    return {now.monotonicMs, now.wallMs};
}

std::uint64_t SiteFace::BadTotal() const noexcept {
    std::uint64_t total = 0;
    for (int kind = 0; kind < kBadInputKinds; ++kind)
        total += m_picture.BadCount(static_cast<BadInput>(kind));
    return total;
}

void SiteFace::Drain() {
    const std::vector<MqttMessage> messages = m_subscriber.Take();
    if (messages.empty()) return;
    // One reading serves the whole batch, so messages drained together carry the same time.
    const SiteTime now = Now();
    for (const MqttMessage& m : messages) {
        const std::optional<TopicParts> parts = SplitTopic(m.topic, m_siteTopic);
        // A topic that does not split is skipped without being counted as bad input.
        if (!parts) continue;
        // Cut by the subscriber: counted without reading it.
        if (m.size > kMaxPayloadBytes) {
            m_picture.CountBad(BadInput::TooBig);
        } else {
            m_picture.OnMessage(parts->reader, parts->kind, m.payload, now);
        }
        // Checked after each message rather than after the batch, so that the topic announced is
        // that of the message that raised the count from zero.
        for (int kind = 0; kind < kBadInputKinds; ++kind) {
            if (!m_announced[static_cast<std::size_t>(kind)] &&
                m_picture.BadCount(static_cast<BadInput>(kind)) > 0) {
                m_announced[static_cast<std::size_t>(kind)] = true;
                emit badInput(static_cast<BadInput>(kind), QString::fromStdString(m.topic));
            }
        }
    }
    Publish();
    emit changed();
}

// Arrived messages are read before the picture ages, so a report already waiting counts. Places
// must be marked before TakeDiscovery, which clears m_namesChanged.
void SiteFace::Tick() {
    Drain();
    if (m_names.Check()) m_namesChanged = true;
    for (const std::string& problem : m_names.TakeProblems())
        emit namesProblem(QString::fromStdString(problem));
    m_picture.Tick(Now());
    if (m_namesChanged) {
        // Names are in the tags' retained places: each is told again, after the news.
        for (const std::int64_t tag : m_picture.TagIds()) m_outbox.MarkPlace(tag, false);
    }
    Publish();
    if (m_history) m_history->HandOver(Now().wallMs);
    for (const HaMessage& m : TakeDiscovery()) m_subscriber.Publish(m.topic, m.payload, 1, true);
    emit changed();
}

std::optional<std::string> SiteFace::NameOf(std::int64_t tag) const {
    const std::string_view name = m_names.Find(tag);
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// Calling this changes state: what it returns is remembered as sent, so a second call with nothing
// new returns an empty list.
std::vector<HaMessage> SiteFace::TakeDiscovery() {
    std::vector<HaMessage> out;
    const std::string ha = m_options.haPrefix.toStdString();
    for (const SiteReader& reader : m_picture.Readers()) {
        std::string json = SiteReaderJson(reader);
        std::string& last = m_readerJson[reader.key];
        if (json != last) {
            out.push_back({m_prefix + "/reader/" + HaReaderId(reader.key), json});
            last = std::move(json);
        }
        // insert reports true only for a key not seen before, so each reader is configured once
        // per run.
        if (m_options.haDiscovery && m_haReaders.insert(reader.key).second) {
            for (HaMessage& m : HaReaderConfigs(ha, m_prefix, reader)) out.push_back(std::move(m));
        }
    }
    // A change sends every named tag again, then withdraws those without a name. If 7 and 9 were
    // named and the file now names only 7, then 7 is configured again, while 9 gets a
    // configuration with an empty name and leaves m_haTags.
    if (m_options.haDiscovery && m_namesChanged) {
        // Only named tags: noise must never make thousands of entities.
        for (const auto& [tag, name] : m_names.All()) {
            out.push_back(HaTagConfig(ha, m_prefix, tag, name));
            m_haTags.insert(tag);
        }
        for (auto it = m_haTags.begin(); it != m_haTags.end();) {
            if (m_names.Find(*it).empty()) {
                out.push_back(HaTagConfig(ha, m_prefix, *it, std::string()));
                it = m_haTags.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Cleared even without discovery, since the tick also uses it to mark every place again.
    m_namesChanged = false;
    return out;
}

void SiteFace::Publish() {
    // Every change of a tag's where is one of the moves: their tags are the changed ones.
    m_picture.TakeChangedTags();
    const std::vector<SiteMove> moves = m_picture.TakeMoves();
    if (m_history) {
        m_picture.TakeHeardAtWhere(m_heard);
        m_history->Take(moves, m_heard);
    }
    // A move's JSON is fixed here, with the name the tag has now; a place is only marked, and its
    // JSON is built when Send reaches it.
    for (const SiteMove& move : moves) {
        // A tag's first placement is no move, and a site starting on a broker with thousands
        // of tags would otherwise send as many at once; its place waits behind real news.
        if (!move.first) m_outbox.AddMove(SiteMoveJson(move, NameOf(move.tag)));
        m_outbox.MarkPlace(move.tag, !move.first);
        emit moved(move);
    }
    Send();
}

void SiteFace::Send() {
    // Down, nothing is handed over: the outbox holds one entry a tag however long the broker
    // is away, where the library would queue every message.
    if (!m_subscriber.IsUp()) return;
    // The count is read again on each pass because every publish can raise it. With 300 items
    // waiting and none unacknowledged, 256 go out and 44 stay until acknowledgements call Send
    // again.
    while (m_subscriber.Unacked() < kMaxUnacked) {
        const std::optional<SiteOutbox::Item> item = m_outbox.Take();
        if (!item) return;
        if (item->move) {
            // Not retained, unlike the places: a move is an event, and a later subscriber would
            // otherwise receive an old one as if new.
            m_subscriber.Publish(m_prefix + "/move", *item->move, 1, false);
            continue;
        }
        // Read at sending time, so a tag that moved three times while the broker was away sends
        // only its latest place. A tag no longer in the picture is passed over.
        const std::optional<SiteTagView> tag = m_picture.Tag(item->tag);
        if (!tag) continue;
        m_subscriber.Publish(m_prefix + "/tag/" + std::to_string(item->tag),
                             SiteTagJson(*tag, NameOf(item->tag)), 1, true);
    }
}

}  // namespace veltora
