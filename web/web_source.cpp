/*
 * Presents a MonitorSession as a WebSource: calls are passed on to the session or to the JSON
 * functions, and the session's signals come out as the source's own. It keeps only a reference to
 * the session and no state besides.
 */
#include "web/web_source.h"

#include "mqtt/presence_json.h"
#include "session/monitor_session.h"
#include "web/web_json.h"

namespace veltora {
namespace {

class MonitorSource final : public WebSource {
public:
    explicit MonitorSource(MonitorSession& session) : m_session(session) {
        // A tick without a summary, or with an unchanged one, emits nothing, so clients get no
        // repeated message.
        connect(&m_session, &MonitorSession::tagTickDone, this, [this] {
            if (m_session.LastSummary() && m_session.LastSummaryChanged()) emit nowChanged();
        });
        connect(&m_session, &MonitorSession::secondTick, this, &WebSource::second);
        connect(&m_session, &MonitorSession::presence, this, [this](const PresenceNews& news) {
            emit event(QByteArray::fromStdString(PresenceJson(news.event, news.context)));
        });
        connect(&m_session, &MonitorSession::received, this, &WebSource::eventsDone);
    }

    std::int64_t MonotonicMs() override { return m_session.SessionClock().Now().monotonicMs; }
    std::int64_t WallMs() override { return m_session.SessionClock().Now().wallMs; }
    // The veltora:: is needed here and below: inside the class the member's name hides the free
    // function's.
    QByteArray StatusJson() override { return veltora::StatusJson(m_session); }
    QByteArray TagsJson(std::size_t limit) override { return veltora::TagsJson(m_session, limit); }
    QByteArray NowMessage(std::size_t limit) override {
        return veltora::NowMessage(m_session, limit);
    }
    const HistoryWriter* HistoryFile() const override { return m_session.HistoryFile(); }

private:
    MonitorSession& m_session;
};

}  // namespace

std::unique_ptr<WebSource> SessionSource(MonitorSession& session) {
    return std::make_unique<MonitorSource>(session);
}

}  // namespace veltora
