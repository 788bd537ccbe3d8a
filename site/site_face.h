#pragma once
// The site face's engine, without a face: it listens to the monitors' topics on the site's
// broker, keeps the picture (site/site_picture), and publishes what it concludes: each
// tag's place under PREFIX/tag/<id> (retained, QoS 1) when its where changes, and each
// move under PREFIX/move (QoS 1; a tag's first placement since the start is not published
// as a move). Both wait in the site's outbox (site/site_outbox) and go at most
// kMaxUnacked unacknowledged at a time, moves first, places coalesced to each tag's latest.
// Qt Core only; the headless console and the window draw what it holds.
//
// Everything runs on the caller's (main) thread but the subscriber's network thread, which
// only queues what arrives.

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "intake/clock.h"
#include "mqtt/mqtt_subscriber.h"
#include "names/tag_names.h"
#include "site/site_ha.h"
#include "site/site_history.h"
#include "site/site_options.h"
#include "site/site_outbox.h"
#include "site/site_picture.h"

namespace veltora {

class SiteFace final : public QObject {
    Q_OBJECT
public:
    // `clock` must outlive the face.
    SiteFace(SiteOptions options, Clock& clock, SubscriberLimits limits = {},
             QObject* parent = nullptr);
    ~SiteFace() override;

    // Connects to the broker and starts the once-a-second tick.
    void Start();
    // Closes the site's history (its open stays end "stop"), says "offline" for the site and
    // disconnects. Idempotent.
    void Stop();

    // Reads what has arrived into the picture and publishes the conclusions.
    void Drain();
    // The second tick: ages the counts, then publishes what that changed.
    void Tick();

    const SitePicture& Picture() const noexcept { return m_picture; }
    const SiteOptions& Options() const noexcept { return m_options; }
    MqttSubscriber& Subscriber() noexcept { return m_subscriber; }
    bool IsUp() const noexcept { return m_subscriber.IsUp(); }
    // Topics the site subscribes to: each kind of the monitors' messages, their prefixes
    // one to four levels below the site topic.
    // `heard` at QoS 0: a second's news, of no use late.
    std::vector<MqttSubscriber::Filter> Filters() const;
    std::uint64_t BadTotal() const noexcept;
    const TagNames& Names() const noexcept { return m_names; }
    // The name of `tag`, or nothing.
    std::optional<std::string> NameOf(std::int64_t tag) const;
    // The site's history: nothing while off (--no-history, or before Start); else "history
    // on: FILE", or "history off: WHY" / "history failing: WHY" when it cannot be written.
    std::optional<std::string> HistoryText() const;
    // The history's writer, or nullptr (off, or no place could be found).
    const HistoryWriter* HistoryWriterOf() const;

    // What the site publishes besides tags and moves, for the tick to send: each reader's
    // figures (PREFIX/reader/<id>) when they changed, and with --ha-discovery the
    // configurations of new readers and of tags named or no longer named. Public so that a
    // test reads them without a broker.
    std::vector<HaMessage> TakeDiscovery();

    // Messages of the outbox let wait for the broker's acknowledgement at once: few enough
    // that the library's walks of them stay cheap, enough to fill a round trip.
    static constexpr std::size_t kMaxUnacked = 256;
    const SiteOutbox& Outbox() const noexcept { return m_outbox; }

signals:
    void moved(const veltora::SiteMove& move);
    // A line of the names file that could not be used, or why it could not be read.
    void namesProblem(const QString& text);
    // The first payload of a kind of bad input (later ones are only counted).
    void badInput(veltora::BadInput kind, const QString& topic);
    // The picture changed (a drain or tick read or moved something).
    void changed();
    void stateChanged(bool up, const QString& reason);

private:
    SiteTime Now();
    void Publish();
    // Hands the outbox to the library while the broker is up, up to kMaxUnacked waiting.
    void Send();
    void StartHistory();

    SiteOptions m_options;
    Clock& m_clock;
    MqttSubscriber m_subscriber;
    SitePicture m_picture;
    SiteOutbox m_outbox;
    QTimer m_tick;
    std::string m_prefix;
    std::string m_siteTopic;
    std::array<bool, kBadInputKinds> m_announced{};
    TagNames m_names;
    bool m_namesChanged = false;
    std::unordered_map<std::string, std::string> m_readerJson;  // key -> last published
    std::unordered_set<std::string> m_haReaders;                // keys configured
    std::unordered_set<std::int64_t> m_haTags;                  // tags configured
    std::unique_ptr<SiteHistory> m_history;
    std::vector<SiteHeardAtWhere> m_heard;  // the picture's, for the history (its room kept)
    std::string m_historyPath;
    std::string m_historyFailure;  // why no file could be placed
};

}  // namespace veltora
