#include "site/site_face.h"

#include "site/site_output.h"

namespace veltora {

SiteFace::SiteFace(SiteOptions options, Clock& clock, SubscriberLimits limits, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(clock),
      m_subscriber(limits),
      m_picture(m_options.where),
      m_prefix(m_options.sitePrefix.toStdString()),
      m_siteTopic(m_options.siteTopic.toStdString()) {
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &SiteFace::Tick);
    connect(&m_subscriber, &MqttSubscriber::messagesArrived, this, &SiteFace::Drain);
    connect(&m_subscriber, &MqttSubscriber::stateChanged, this, &SiteFace::stateChanged);
}

SiteFace::~SiteFace() {
    Stop();
}

std::vector<std::string> SiteFace::Filters() const {
    std::vector<std::string> out;
    for (const char* kind : {"heard", "tags", "status", "state", "event"}) {
        std::string levels;
        for (int depth = 1; depth <= 4; ++depth) {
            levels += "/+";
            out.push_back(m_siteTopic + levels + "/" + kind);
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
    m_subscriber.Start(connection, Filters(), m_prefix + "/state");
    m_tick.start();
}

void SiteFace::Stop() {
    m_tick.stop();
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
    const SiteTime now = Now();
    for (const MqttMessage& m : messages) {
        const std::optional<TopicParts> parts = SplitTopic(m.topic, m_siteTopic);
        if (!parts) continue;
        // Cut by the subscriber: counted without reading it.
        if (m.size > kMaxPayloadBytes) {
            m_picture.CountBad(BadInput::TooBig);
        } else {
            m_picture.OnMessage(parts->reader, parts->kind, m.payload, now);
        }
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

void SiteFace::Tick() {
    Drain();
    m_picture.Tick(Now());
    Publish();
    emit changed();
}

void SiteFace::Publish() {
    for (const std::int64_t id : m_picture.TakeChangedTags()) {
        const std::optional<SiteTagView> tag = m_picture.Tag(id);
        if (!tag) continue;
        m_subscriber.Publish(m_prefix + "/tag/" + std::to_string(id),
                             SiteTagJson(*tag, std::nullopt), 1, true);
    }
    for (const SiteMove& move : m_picture.TakeMoves()) {
        m_subscriber.Publish(m_prefix + "/move", SiteMoveJson(move, std::nullopt), 1, false);
        emit moved(move);
    }
}

}  // namespace veltora
