/*
 * Writes the site's picture as JSON text and feeds it to the page. The free functions read a
 * SiteFace and take the wall time as an argument, so that one message can carry a single time in
 * all its parts. SiteWebSource calls them with its clock's time and turns the face's signals into
 * the page's: moves go out at once as events, while the picture is announced at a limited pace.
 * The JSON is built by hand, so the order of the appends is the order of the keys.
 */
#include "app/site_web.h"

#include <algorithm>
#include <string>

#include "mqtt/mqtt_json.h"
#include "site/site_output.h"

namespace veltora {
namespace {

constexpr int kNowPaceMs = 250;

void Append(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

// An empty optional becomes null, which keeps "not known" apart from false.
void AppendMaybe(std::string& out, const std::optional<bool>& value) {
    out += value ? (*value ? "true" : "false") : "null";
}

QByteArray Bytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

}  // namespace

QByteArray SiteStatusJson(const SiteFace& face, std::int64_t wallMs) {
    const SitePicture& picture = face.Picture();
    // The three figures are bound by position, so this order must match what Count() returns.
    const auto [online, reading, gone] = picture.Count();
    std::string out = "{\"time\":";
    Append(out, wallMs);
    out += ",\"site\":{\"broker\":";
    out += face.IsUp() ? "\"up\"" : "\"down\"";
    out += ",\"readers\":";
    Append(out, static_cast<std::int64_t>(picture.Readers().size()));
    out += ",\"online\":";
    Append(out, static_cast<std::int64_t>(online));
    out += ",\"reading\":";
    Append(out, static_cast<std::int64_t>(reading));
    out += ",\"tags\":";
    Append(out, static_cast<std::int64_t>(picture.TagCount()));
    out += ",\"gone\":";
    Append(out, static_cast<std::int64_t>(gone));
    out += ",\"bad\":";
    Append(out, static_cast<std::int64_t>(face.BadTotal()));
    out += "}}";
    return Bytes(out);
}

QByteArray SiteReadersJson(const SiteFace& face, std::int64_t wallMs) {
    std::string out = "{\"time\":";
    Append(out, wallMs);
    out += ",\"readers\":[";
    bool first = true;
    for (const SiteReader& r : face.Picture().Readers()) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        AppendJsonUtf8(out, r.name);
        out += ",\"key\":";
        AppendJsonUtf8(out, r.key);
        out += ",\"host\":";
        AppendJsonUtf8(out, r.host);
        out += ",\"device\":";
        AppendJsonUtf8(out, r.device);
        out += ",\"online\":";
        AppendMaybe(out, r.online);
        out += ",\"link\":";
        // Three states again: no value gives null, true gives "reading", false gives "gone".
        out += r.reading ? (*r.reading ? "\"reading\"" : "\"gone\"") : "null";
        out += ",\"reports_per_second\":";
        Append(out, r.reportsPerSecond);
        out += ",\"errors\":";
        Append(out, r.errors);
        out += ",\"active_tags\":";
        Append(out, r.activeTags);
        out += ",\"last_seen\":";
        // Zero or less means no time to tell; null keeps the page from taking it for a date in
        // 1970.
        if (r.lastSeenWallMs > 0) {
            Append(out, r.lastSeenWallMs);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "]}";
    return Bytes(out);
}

QByteArray SiteTagsJson(const SiteFace& face, std::int64_t wallMs, std::size_t limit) {
    const std::vector<SiteTagView> tags = face.Picture().Tags();
    // With 500 tags and a limit of 200, tags_known is 500, truncated is true and 200 entries
    // follow. A limit of 0 gives an empty list.
    const std::size_t shown = std::min(tags.size(), limit);
    std::string out = "{\"time\":";
    Append(out, wallMs);
    out += ",\"tags_known\":";
    Append(out, static_cast<std::int64_t>(tags.size()));
    out += ",\"truncated\":";
    out += shown < tags.size() ? "true" : "false";
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < shown; ++i) {
        const SiteTagView& tag = tags[i];
        if (i > 0) out += ',';
        out += "{\"tag\":";
        Append(out, tag.tag);
        // An unnamed tag has no "name" key at all, unlike "where", which is written as null.
        if (const std::optional<std::string> name = face.NameOf(tag.tag)) {
            out += ",\"name\":";
            AppendJsonUtf8(out, *name);
        }
        out += ",\"where\":";
        // The flag decides, not the text: a gone tag's where is not written whatever it holds,
        // though its strength and since still are.
        if (tag.gone) {
            out += "null";
        } else {
            AppendJsonUtf8(out, tag.where);
        }
        out += ",\"strength\":";
        Append(out, tag.strength);
        out += ",\"since\":";
        Append(out, tag.sinceWallMs);
        out += ",\"others\":[";
        for (std::size_t o = 0; o < tag.others.size(); ++o) {
            if (o > 0) out += ',';
            AppendJsonUtf8(out, tag.others[o]);
        }
        out += "],\"gone\":";
        out += tag.gone ? "true" : "false";
        out += '}';
    }
    out += "]}";
    return Bytes(out);
}

// Inserts right after the first comma: in {"v":1, that comma is at index 6, so the text goes in at
// 7 and gives {"v":1,"event":"moved", and the rest. This rests on SiteMoveJson putting a comma
// straight after its first member.
QByteArray SiteMoveEvent(const SiteFace& face, const SiteMove& move) {
    std::string json = SiteMoveJson(move, face.NameOf(move.tag));
    // SiteMoveJson starts {"v":1, and the page tells events apart by "event".
    json.insert(json.find(',') + 1, "\"event\":\"moved\",");
    return Bytes(json);
}

SiteWebSource::SiteWebSource(SiteFace& face, Clock& clock) : m_face(face), m_clock(clock) {
    m_nowPace.setSingleShot(true);
    m_nowPace.setInterval(kNowPaceMs);
    connect(&m_nowPace, &QTimer::timeout, this, &WebSource::nowChanged);
    connect(&m_face, &SiteFace::changed, this, [this] {
        // A running timer is not restarted, so a steady flow of changes cannot put the picture
        // off. Changes at 0, 100 and 240 ms give one nowChanged at about 250 ms, and one at 260 ms
        // starts the next wait. eventsDone does not wait for the timer.
        if (!m_nowPace.isActive()) m_nowPace.start();
        emit eventsDone();
    });
    connect(&m_face, &SiteFace::moved, this, [this](const SiteMove& move) {
        // A first placement is no move, as on the broker.
        if (!move.first) emit event(SiteMoveEvent(m_face, move));
    });
    m_second.setInterval(1000);
    connect(&m_second, &QTimer::timeout, this, &WebSource::second);
    m_second.start();
}

QByteArray SiteWebSource::StatusJson() {
    return SiteStatusJson(m_face, WallMs());
}

QByteArray SiteWebSource::TagsJson(std::size_t limit) {
    return SiteTagsJson(m_face, WallMs(), limit);
}

QByteArray SiteWebSource::ReadersJson() {
    return SiteReadersJson(m_face, WallMs());
}

QByteArray SiteWebSource::NowMessage(std::size_t limit) {
    // Read once, so that the three parts bear the same time.
    const std::int64_t now = WallMs();
    return "{\"type\":\"site\",\"status\":" + SiteStatusJson(m_face, now) +
           ",\"readers\":" + SiteReadersJson(m_face, now) +
           ",\"tags\":" + SiteTagsJson(m_face, now, limit) + '}';
}

}  // namespace veltora
