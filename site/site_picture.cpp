/*
 * Turns the broker's messages into a place for each tag. OnMessage parses a payload, finds or
 * makes its reader and hands a heard to OnHeard, which adds the reports to the tag's hearings and
 * places the tag at once. Placing is Conclude, which may call MoveTo, followed by DueMs, whose
 * answer tells Tick when to look at that slot again. Readers and tags are only added, so an index
 * or slot stays good for the picture's life; m_tags, m_due and m_slotOf must grow together. Moves,
 * changed tags and kept heards pile up until the caller takes them.
 */
#include "site/site_picture.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace veltora {
namespace {

// The due time of a slot with nothing pending: no real clock reaches it, so Tick passes the slot
// over.
constexpr std::int64_t kNeverMs = std::numeric_limits<std::int64_t>::max();

}  // namespace

SitePicture::SitePicture(WhereSettings settings) : m_settings(settings) {}

// Gives the reader's index, adding the reader on its first message, or -1 when there is no room.
// Readers already known are still found when the picture is full.
int SitePicture::ReaderIndex(const std::string& key) {
    if (const auto it = m_readerAt.find(key); it != m_readerAt.end())
        return static_cast<int>(it->second);
    if (m_readers.size() >= m_settings.maxReaders) return -1;
    SiteReader reader;
    reader.key = key;
    m_readers.push_back(std::move(reader));
    const auto index = static_cast<std::uint32_t>(m_readers.size() - 1);
    m_readerAt.emplace(key, index);
    // "site/a/hall" starts out as "hall"; a key without a slash is used whole. A heard may rename
    // it later.
    const std::size_t slash = key.rfind('/');
    Name(index, slash == std::string::npos ? key : key.substr(slash + 1));
    return static_cast<int>(index);
}

void SitePicture::Name(std::uint32_t reader, const std::string& wanted) {
    SiteReader& r = m_readers[reader];
    // Spares the scan over all readers in the usual case. A reader standing under its key does
    // scan again at each heard, and so gets the wanted name once no other reader holds it.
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
            // Whichever alternative the parser returned is moved into the wider variant, so that
            // the bad input of all four kinds is counted in one place below.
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
    // With no room for a new reader the whole message is dropped and counted as SiteFull.
    if (index < 0) return Count(BadInput::SiteFull);
    const auto reader = static_cast<std::uint32_t>(index);
    SiteReader& r = m_readers[reader];
    if (const auto* heard = std::get_if<HeardPayload>(&parsed)) {
        r.lastSeenWallMs = now.wallMs;
        OnHeard(reader, *heard, now);
    } else if (const auto* s = std::get_if<StatusPayload>(&parsed)) {
        r.errors = s->errors;
        r.reading = s->reading;
        // An empty host or device keeps the one known before, while errors and reading are always
        // overwritten.
        if (!s->host.empty()) r.host = s->host;
        if (!s->device.empty()) r.device = s->device;
        r.lastSeenWallMs = now.wallMs;
    } else if (const auto* active = std::get_if<std::int64_t>(&parsed)) {
        r.activeTags = *active;
        r.lastSeenWallMs = now.wallMs;
    } else if (const auto* online = std::get_if<bool>(&parsed)) {
        // Must be set before the tags are placed again below: Conclude reads it to release a tag
        // from an offline reader without waiting for the hold or away time.
        r.online = *online;
        if (*online) {
            r.lastSeenWallMs = now.wallMs;
            return;
        }
        // Its counts end now: its tags go to the readers still hearing them, or are gone.
        r.reportsPerSecond = 0;
        for (std::uint32_t slot = 0; slot < m_tags.size(); ++slot) {
            TagState& tag = m_tags[slot];
            const auto before = tag.hearings.size();
            std::erase_if(tag.hearings, [reader](const Hearing& h) { return h.reader == reader; });
            // The second test catches a tag still placed here whose reports have already left the
            // window: with the defaults, one last heard 15 s ago has no hearing left but is not
            // yet away.
            if (tag.hearings.size() != before || tag.where == index) Place(slot, now);
        }
    }
}

void SitePicture::OnHeard(std::uint32_t reader, const HeardPayload& heard, SiteTime now) {
    SiteReader& r = m_readers[reader];
    if (!heard.reader.empty()) Name(reader, heard.reader);
    // A heard is news of a monitor that is up, whatever a stale retained state said.
    if (r.online == false) r.online = true;
    std::int64_t reports = 0;
    // A monitor lists much the same tags in much the same order each second: the slot at the
    // same place in its last heard is tried before the tag is looked up.
    if (m_lastSlots.size() <= reader) m_lastSlots.resize(reader + 1);
    const std::vector<std::uint32_t>& last = m_lastSlots[reader];
    m_slotsNow.clear();
    for (const SiteHeardTag& t : heard.tags) {
        reports += t.reports;
        const std::size_t k = m_slotsNow.size();
        // The place is only a guess, so the id is compared. If the last heard listed tags 7, 8, 9
        // and this one lists 7, 9, place 1 still points at 8, the ids differ and 9 is looked up.
        std::uint32_t slot =
            k < last.size() && last[k] != DenseIds::kNone && m_tags[last[k]].id == t.tag
                ? last[k]
                : m_slotOf.Find(t.tag);
        // Pushed even if the tag is then refused, so that the list's size stays equal to the place
        // in the heard.
        m_slotsNow.push_back(slot);
        if (slot == DenseIds::kNone) {
            // Tags already known go on being updated when the picture is full; only new ones are
            // refused, and counted each time they are heard.
            if (m_tags.size() >= m_settings.maxTags) {
                Count(BadInput::SiteFull);
                continue;
            }
            bool added = false;
            slot = m_slotOf.Insert(t.tag, added);  // the next slot: both count the tags
            m_tags.emplace_back().id = t.tag;
            m_due.push_back(kNeverMs);
            m_slotsNow.back() = slot;
        }
        // Taken after the tag may have been added, because emplace_back can move all of m_tags.
        TagState& tag = m_tags[slot];
        auto h = std::find_if(tag.hearings.begin(), tag.hearings.end(),
                              [reader](const Hearing& x) { return x.reader == reader; });
        if (h == tag.hearings.end()) {
            tag.hearings.push_back({reader, 0, 0, {}});
            h = tag.hearings.end() - 1;
        }
        // Appending keeps the seconds oldest first, which DueMs relies on when it reads only the
        // front. A tag listed twice in one heard gets two entries, and their reports add up.
        h->seconds.push_back({now.monotonicMs, t.reports});
        h->lastMs = now.monotonicMs;
        h->strength = t.strength;
        tag.lastHeardMs = now.monotonicMs;
        tag.lastHeardWallMs = now.wallMs;
        Place(slot, now);
        // Tested after Place, so a tag that just moved here counts here, and m_moves.size()
        // includes that move: if it was the second since the last take, movesBefore is 2.
        if (m_keepHeard && tag.where == static_cast<int>(reader) && t.reports > 0) {
            m_heard.push_back(
                {t.tag, r.name, t.reports, t.strength, now.wallMs, m_moves.size(), slot});
        }
    }
    // Swapped only after the loop, which still reads the old list through `last`. The old list
    // becomes the scratch vector for the next heard, keeping its room.
    m_lastSlots[reader].swap(m_slotsNow);
    r.reportsPerSecond = reports;
}

void SitePicture::Tick(SiteTime now) {
    for (std::uint32_t slot = 0; slot < m_due.size(); ++slot) {
        if (m_due[slot] <= now.monotonicMs) Place(slot, now);
    }
}

void SitePicture::Place(std::uint32_t slot, SiteTime now) {
    TagState& tag = m_tags[slot];
    // Conclude goes first: it drops aged reports and may change the place or challenger, and DueMs
    // works from what is left.
    Conclude(tag, now);
    m_due[slot] = DueMs(tag);
}

std::int64_t SitePicture::DueMs(const TagState& tag) const {
    // Early rather than late is harmless: placing a tag again with nothing changed concludes
    // what it concluded before.
    std::int64_t due = kNeverMs;
    const std::int64_t window = std::int64_t{m_settings.windowSeconds} * 1000;
    for (const Hearing& h : tag.hearings) {
        // The same edge as Conclude's: with a 10 s window a report at 5000 is due at 15000, and at
        // 15000 the window starts at 5000 and drops it.
        if (!h.seconds.empty()) due = std::min(due, h.seconds.front().ms + window);
    }
    if (tag.where >= 0)
        due = std::min(due, tag.lastHeardMs + std::int64_t{m_settings.awayAfterSeconds} * 1000);
    if (tag.challenger >= 0)
        due = std::min(due, tag.challengerSinceMs + std::int64_t{m_settings.holdSeconds} * 1000);
    return due;
}

void SitePicture::Conclude(TagState& tag, SiteTime now) {
    const std::int64_t windowStart =
        now.monotonicMs - std::int64_t{m_settings.windowSeconds} * 1000;
    int leader = -1;
    std::int64_t leaderCount = 0;
    std::int64_t leaderLast = 0;
    for (Hearing& h : tag.hearings) {
        std::erase_if(h.seconds, [windowStart](const Second& s) { return s.ms <= windowStart; });
        std::int64_t count = 0;
        for (const Second& s : h.seconds) count += s.reports;
        // A hearing whose entries add up to 0 reports cannot lead, though it stays listed until
        // they age out.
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
    // Nobody has reports in the window, yet the tag keeps its place until the away time is up: by
    // default the last report leaves the window after 10 s and the tag is gone after 30 s. An
    // offline reader loses it at once.
    if (leader < 0) {
        const bool away =
            now.monotonicMs - tag.lastHeardMs >= std::int64_t{m_settings.awayAfterSeconds} * 1000;
        if (tag.where >= 0 && (away || whereOffline)) MoveTo(tag, -1, now);
        return;
    }
    if (tag.where < 0 || whereOffline) {
        MoveTo(tag, leader, now);
        return;
    }
    if (leader == tag.where) {
        tag.challenger = -1;
        return;
    }
    // A new challenger starts the hold from now. With a 10 s hold, B leading from 20000 takes the
    // tag at 30000; if C takes the lead at 25000, C has to hold it until 35000.
    if (leader != tag.challenger) {
        tag.challenger = leader;
        tag.challengerSinceMs = now.monotonicMs;
    }
    if (now.monotonicMs - tag.challengerSinceMs >= std::int64_t{m_settings.holdSeconds} * 1000)
        MoveTo(tag, leader, now);
}

void SitePicture::MoveTo(TagState& tag, int to, SiteTime now) {
    SiteMove move;
    move.tag = tag.id;
    // Works only for a tag that lives in m_tags, so never pass a copy.
    move.slot = static_cast<std::uint32_t>(&tag - m_tags.data());
    // Names are copied as they are now, before `where` is overwritten, so a later renaming leaves
    // the recorded move alone.
    if (tag.where >= 0) move.from = m_readers[static_cast<std::size_t>(tag.where)].name;
    if (to >= 0) move.to = m_readers[static_cast<std::size_t>(to)].name;
    move.wallMs = now.wallMs;
    // Has to be read before `where` and `gone` change. A new tag gives true; one coming back after
    // being gone has `gone` set and gives false.
    move.first = tag.where < 0 && !tag.gone;
    tag.where = to;
    tag.gone = to < 0;
    // A gone tag went when it was last heard, not when the site gave up on it.
    tag.sinceWallMs = to >= 0 ? now.wallMs : tag.lastHeardWallMs;
    tag.challenger = -1;
    m_moves.push_back(std::move(move));
    // A tag that moves twice between takes is listed twice.
    m_changed.push_back(tag.id);
}

std::vector<SiteHeardAtWhere> SitePicture::TakeHeardAtWhere() {
    std::vector<SiteHeardAtWhere> out;
    out.swap(m_heard);
    return out;
}

void SitePicture::TakeHeardAtWhere(std::vector<SiteHeardAtWhere>& into) {
    // Cleared before the swap, because the caller's vector becomes m_heard and its old entries
    // would otherwise be handed out again.
    into.clear();
    into.swap(m_heard);
}

std::vector<SiteMove> SitePicture::TakeMoves() {
    std::vector<SiteMove> out;
    // Leaves m_moves empty, so movesBefore counts from 0 again for the heards that follow.
    out.swap(m_moves);
    return out;
}

std::vector<std::int64_t> SitePicture::TakeChangedTags() {
    std::vector<std::int64_t> out;
    out.swap(m_changed);
    return out;
}

// Strength stays 0 when the tag is still placed but its reader's reports have left the window,
// since that hearing has been erased.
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
    // Hearings stand in the order readers were added to the tag; sorting keeps the list steady
    // between views.
    std::sort(view.others.begin(), view.others.end());
    return view;
}

std::optional<SiteTagView> SitePicture::Tag(std::int64_t id) const {
    const std::uint32_t slot = m_slotOf.Find(id);
    // Only a tag never taken in gives nothing; a gone one still has a view.
    if (slot == DenseIds::kNone) return std::nullopt;
    return View(id, m_tags[slot]);
}

SitePicture::Counts SitePicture::Count() const noexcept {
    Counts counts;
    for (const SiteReader& r : m_readers) {
        // An optional not yet set equals neither true nor false, so a reader of unknown state is
        // not counted.
        if (r.online == true) ++counts.online;
        if (r.reading == true) ++counts.reading;
    }
    for (const TagState& tag : m_tags) {
        if (tag.gone) ++counts.gone;
    }
    return counts;
}

std::vector<std::int64_t> SitePicture::TagIds() const {
    std::vector<std::int64_t> out;
    out.reserve(m_tags.size());
    for (const TagState& tag : m_tags) out.push_back(tag.id);
    return out;
}

std::vector<SiteTagView> SitePicture::Tags() const {
    std::vector<SiteTagView> out;
    out.reserve(m_tags.size());
    for (const TagState& tag : m_tags) out.push_back(View(tag.id, tag));
    // Slots follow the order in which tags were first heard, hence the sort by number.
    std::sort(out.begin(), out.end(),
              [](const SiteTagView& a, const SiteTagView& b) { return a.tag < b.tag; });
    return out;
}

}  // namespace veltora
