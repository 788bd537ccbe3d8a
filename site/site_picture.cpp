#include "site/site_picture.h"

#include <algorithm>
#include <variant>

namespace veltora {

SitePicture::SitePicture(WhereSettings settings) : m_settings(settings) {}

int SitePicture::ReaderIndex(const std::string& key) {
    if (const auto it = m_readerAt.find(key); it != m_readerAt.end())
        return static_cast<int>(it->second);
    if (m_readers.size() >= m_settings.maxReaders) return -1;
    SiteReader reader;
    reader.key = key;
    m_readers.push_back(std::move(reader));
    const auto index = static_cast<std::uint32_t>(m_readers.size() - 1);
    m_readerAt.emplace(key, index);
    const std::size_t slash = key.rfind('/');
    Name(index, slash == std::string::npos ? key : key.substr(slash + 1));
    return static_cast<int>(index);
}

void SitePicture::Name(std::uint32_t reader, const std::string& wanted) {
    SiteReader& r = m_readers[reader];
    if (r.name == wanted) return;
    // Two monitors calling their readers alike are told apart by their topics: a move
    // from "hall" to "hall" would say nothing.
    bool taken = false;
    for (const SiteReader& other : m_readers)
        taken = taken || (&other != &r && other.name == wanted);
    r.name = taken ? r.key : wanted;
}

void SitePicture::OnMessage(const std::string& key, SiteTopic kind, std::string_view payload,
                            SiteTime now) {
    if (kind == SiteTopic::Event) return;  // a visit's news: the site keeps its own
    // Parsed before the reader is looked up: bad input makes no reader.
    std::variant<HeardPayload, StatusPayload, std::int64_t, bool, BadInput> parsed =
        BadInput::Malformed;
    switch (kind) {
        case SiteTopic::Heard:
            std::visit([&parsed](auto&& v) { parsed = std::move(v); }, ParseHeard(payload));
            break;
        case SiteTopic::Status:
            std::visit([&parsed](auto&& v) { parsed = std::move(v); }, ParseStatus(payload));
            break;
        case SiteTopic::Tags:
            std::visit([&parsed](auto&& v) { parsed = std::move(v); }, ParseTagsCount(payload));
            break;
        case SiteTopic::State:
            std::visit([&parsed](auto&& v) { parsed = std::move(v); }, ParseState(payload));
            break;
        case SiteTopic::Event:
            return;
    }
    if (const auto* bad = std::get_if<BadInput>(&parsed)) return Count(*bad);
    const int index = ReaderIndex(key);
    if (index < 0) return Count(BadInput::SiteFull);
    const auto reader = static_cast<std::uint32_t>(index);
    SiteReader& r = m_readers[reader];
    if (const auto* heard = std::get_if<HeardPayload>(&parsed)) {
        r.lastSeenWallMs = now.wallMs;
        OnHeard(reader, *heard, now);
    } else if (const auto* s = std::get_if<StatusPayload>(&parsed)) {
        r.errors = s->errors;
        r.reading = s->reading;
        if (!s->host.empty()) r.host = s->host;
        if (!s->device.empty()) r.device = s->device;
        r.lastSeenWallMs = now.wallMs;
    } else if (const auto* active = std::get_if<std::int64_t>(&parsed)) {
        r.activeTags = *active;
        r.lastSeenWallMs = now.wallMs;
    } else if (const auto* online = std::get_if<bool>(&parsed)) {
        r.online = *online;
        if (*online) {
            r.lastSeenWallMs = now.wallMs;
            return;
        }
        // Its counts end now: its tags go to the readers still hearing them, or are gone.
        r.reportsPerSecond = 0;
        for (auto& [id, tag] : m_tags) {
            const auto before = tag.hearings.size();
            std::erase_if(tag.hearings, [reader](const Hearing& h) { return h.reader == reader; });
            if (tag.hearings.size() != before || tag.where == index) Place(id, tag, now);
        }
    }
}

void SitePicture::OnHeard(std::uint32_t reader, const HeardPayload& heard, SiteTime now) {
    SiteReader& r = m_readers[reader];
    if (!heard.reader.empty()) Name(reader, heard.reader);
    // A heard is news of a monitor that is up, whatever a stale retained state said.
    if (r.online == false) r.online = true;
    std::int64_t reports = 0;
    for (const SiteHeardTag& t : heard.tags) {
        reports += t.reports;
        auto it = m_tags.find(t.tag);
        if (it == m_tags.end()) {
            if (m_tags.size() >= m_settings.maxTags) {
                Count(BadInput::SiteFull);
                continue;
            }
            it = m_tags.emplace(t.tag, TagState{}).first;
        }
        TagState& tag = it->second;
        auto h = std::find_if(tag.hearings.begin(), tag.hearings.end(),
                              [reader](const Hearing& x) { return x.reader == reader; });
        if (h == tag.hearings.end()) {
            tag.hearings.push_back({reader, 0, 0, {}});
            h = tag.hearings.end() - 1;
        }
        h->seconds.push_back({now.monotonicMs, t.reports});
        h->lastMs = now.monotonicMs;
        h->strength = t.strength;
        tag.lastHeardMs = now.monotonicMs;
        tag.lastHeardWallMs = now.wallMs;
        Place(t.tag, tag, now);
        if (m_keepHeard && tag.where == static_cast<int>(reader) && t.reports > 0) {
            m_heard.push_back({t.tag, r.name, t.reports, t.strength, now.wallMs, m_moves.size()});
        }
    }
    r.reportsPerSecond = reports;
}

void SitePicture::Tick(SiteTime now) {
    for (auto& [id, tag] : m_tags) Place(id, tag, now);
}

void SitePicture::Place(std::int64_t id, TagState& tag, SiteTime now) {
    const std::int64_t windowStart =
        now.monotonicMs - std::int64_t{m_settings.windowSeconds} * 1000;
    int leader = -1;
    std::int64_t leaderCount = 0;
    std::int64_t leaderLast = 0;
    for (Hearing& h : tag.hearings) {
        std::erase_if(h.seconds, [windowStart](const Second& s) { return s.ms <= windowStart; });
        std::int64_t count = 0;
        for (const Second& s : h.seconds) count += s.reports;
        if (count == 0) continue;
        const int reader = static_cast<int>(h.reader);
        // Ties go to the latest report; a tie in that too keeps the current reader.
        const bool ahead =
            count > leaderCount ||
            (count == leaderCount &&
             (h.lastMs > leaderLast || (h.lastMs == leaderLast && reader == tag.where)));
        if (leader < 0 || ahead) {
            leader = reader;
            leaderCount = count;
            leaderLast = h.lastMs;
        }
    }
    std::erase_if(tag.hearings, [](const Hearing& h) { return h.seconds.empty(); });

    const bool whereOffline =
        tag.where >= 0 && m_readers[static_cast<std::size_t>(tag.where)].online == false;
    if (leader < 0) {
        const bool away =
            now.monotonicMs - tag.lastHeardMs >= std::int64_t{m_settings.awayAfterSeconds} * 1000;
        if (tag.where >= 0 && (away || whereOffline)) MoveTo(id, tag, -1, now);
        return;
    }
    if (tag.where < 0 || whereOffline) {
        MoveTo(id, tag, leader, now);
        return;
    }
    if (leader == tag.where) {
        tag.challenger = -1;
        return;
    }
    if (leader != tag.challenger) {
        tag.challenger = leader;
        tag.challengerSinceMs = now.monotonicMs;
    }
    if (now.monotonicMs - tag.challengerSinceMs >= std::int64_t{m_settings.holdSeconds} * 1000)
        MoveTo(id, tag, leader, now);
}

void SitePicture::MoveTo(std::int64_t id, TagState& tag, int to, SiteTime now) {
    SiteMove move;
    move.tag = id;
    if (tag.where >= 0) move.from = m_readers[static_cast<std::size_t>(tag.where)].name;
    if (to >= 0) move.to = m_readers[static_cast<std::size_t>(to)].name;
    move.wallMs = now.wallMs;
    move.first = tag.where < 0 && !tag.gone;
    tag.where = to;
    tag.gone = to < 0;
    // A gone tag went when it was last heard, not when the site gave up on it.
    tag.sinceWallMs = to >= 0 ? now.wallMs : tag.lastHeardWallMs;
    tag.challenger = -1;
    m_moves.push_back(std::move(move));
    m_changed.push_back(id);
}

std::vector<SiteHeardAtWhere> SitePicture::TakeHeardAtWhere() {
    std::vector<SiteHeardAtWhere> out;
    out.swap(m_heard);
    return out;
}

std::vector<SiteMove> SitePicture::TakeMoves() {
    std::vector<SiteMove> out;
    out.swap(m_moves);
    return out;
}

std::vector<std::int64_t> SitePicture::TakeChangedTags() {
    std::vector<std::int64_t> out;
    out.swap(m_changed);
    return out;
}

SiteTagView SitePicture::View(std::int64_t id, const TagState& tag) const {
    SiteTagView view;
    view.tag = id;
    view.gone = tag.gone;
    view.sinceWallMs = tag.sinceWallMs;
    for (const Hearing& h : tag.hearings) {
        if (static_cast<int>(h.reader) == tag.where) {
            view.strength = h.strength;
        } else {
            view.others.push_back(m_readers[h.reader].name);
        }
    }
    if (tag.where >= 0) view.where = m_readers[static_cast<std::size_t>(tag.where)].name;
    std::sort(view.others.begin(), view.others.end());
    return view;
}

std::optional<SiteTagView> SitePicture::Tag(std::int64_t id) const {
    const auto it = m_tags.find(id);
    if (it == m_tags.end()) return std::nullopt;
    return View(id, it->second);
}

SitePicture::Counts SitePicture::Count() const noexcept {
    Counts counts;
    for (const SiteReader& r : m_readers) {
        if (r.online == true) ++counts.online;
        if (r.reading == true) ++counts.reading;
    }
    for (const auto& entry : m_tags) {
        if (entry.second.gone) ++counts.gone;
    }
    return counts;
}

std::vector<std::int64_t> SitePicture::TagIds() const {
    std::vector<std::int64_t> out;
    out.reserve(m_tags.size());
    for (const auto& entry : m_tags) out.push_back(entry.first);
    return out;
}

std::vector<SiteTagView> SitePicture::Tags() const {
    std::vector<SiteTagView> out;
    out.reserve(m_tags.size());
    for (const auto& [id, tag] : m_tags) out.push_back(View(id, tag));
    std::sort(out.begin(), out.end(),
              [](const SiteTagView& a, const SiteTagView& b) { return a.tag < b.tag; });
    return out;
}

}  // namespace veltora
