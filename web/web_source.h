#pragma once
// What the page and its API show, supplied by a monitor's session or by the site: the
// server asks it for JSON texts and listens to its signals, and knows nothing of faces.
// Everything is called and signalled on the main thread.

#include <QByteArray>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veltora {

class HistoryWriter;
class MonitorSession;

class WebSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WebSource() override = default;

    // The source's clock: monotonic for sessions' ages, wall for the answers.
    virtual std::int64_t MonotonicMs() = 0;
    virtual std::int64_t WallMs() = 0;
    // GET /api/v1/status. Cannot fail.
    virtual QByteArray StatusJson() = 0;
    // GET /api/v1/tags: at most `limit` tags. Cannot fail.
    virtual QByteArray TagsJson(std::size_t limit) = 0;
    // The live message sent on connecting and after each nowChanged, its tags at most
    // `limit`. Cannot fail.
    virtual QByteArray NowMessage(std::size_t limit) = 0;
    // GET /api/v1/readers, or empty when the source has no such list (a monitor has one
    // reader, in its status).
    virtual QByteArray ReadersJson() { return {}; }
    // The history the API's history paths ask, or nullptr (they answer 404).
    virtual const HistoryWriter* HistoryFile() const { return nullptr; }

signals:
    // What NowMessage says has changed.
    void nowChanged();
    // Once a second: the status goes out again.
    void second();
    // One event (a JSON object) for the live clients, sent with the others at eventsDone.
    void event(const QByteArray& json);
    void eventsDone();
};

// A monitor's session as a source; `session` must outlive it.
std::unique_ptr<WebSource> SessionSource(MonitorSession& session);

}  // namespace veltora
