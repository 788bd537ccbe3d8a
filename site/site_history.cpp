#include "site/site_history.h"

#include <algorithm>
#include <utility>

namespace veltora {

SiteHistory::SiteHistory(HistorySettings settings) {
    settings.reader.clear();
    settings.ownedPrefix = kSiteReaderPrefix;
    m_writer = std::make_unique<HistoryWriter>(std::move(settings));
}

SiteHistory::~SiteHistory() = default;

void SiteHistory::Take(const std::vector<SiteMove>& moves,
                       const std::vector<SiteHeardAtWhere>& heard) {
    if (m_stopped) return;
    // In the order they happened: a heard counts for the stay it came in.
    std::size_t next = 0;
    for (const SiteHeardAtWhere& h : heard) {
        while (next < h.movesBefore && next < moves.size()) Apply(moves[next++]);
        Apply(h);
    }
    while (next < moves.size()) Apply(moves[next++]);
}

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// The picture's slots kept as hints: past this (more tags than a site keeps) a tag is looked up.
constexpr std::uint32_t kMaxHintSlots = 1u << 24;

std::int64_t MinuteOf(std::int64_t wallMs) {
    return wallMs - (((wallMs % kMinuteMs) + kMinuteMs) % kMinuteMs);
}

}  // namespace

std::uint32_t SiteHistory::ReaderOf(const std::string& where) {
    if (auto it = m_readerOf.find(where); it != m_readerOf.end()) return it->second;
    Reader r{where, ReaderName(where), 0};
    r.writerId = m_writer->NameId(r.name);
    m_readers.push_back(std::move(r));
    const auto id = static_cast<std::uint32_t>(m_readers.size() - 1);
    m_readerOf.emplace(where, id);
    return id;
}

std::size_t SiteHistory::GrowthPeriod() const noexcept {
    const std::size_t rounds = (m_stays.size() + kGrowthPerHandOver - 1) / kGrowthPerHandOver;
    return std::max(kGrowthEvery, rounds);
}

void SiteHistory::Unfold(std::int64_t tag, Stay& stay) {
    for (const Fold& f : stay.fold) {
        m_batch.reports.push_back({tag, stay.foldLastMs, static_cast<double>(f.strength),
                                   static_cast<std::int32_t>(f.reports),
                                   m_readers[stay.reader].writerId});
    }
    stay.fold.clear();
}

void SiteHistory::End(Stay& stay, VisitEnd end) {
    Unfold(stay.visit.tag, stay);
    stay.visit.end = end;
    m_batch.namedVisits.push_back({m_readers[stay.reader].writerId, stay.visit});
    stay.live = false;
}

void SiteHistory::Apply(const SiteMove& move) {
    bool added = false;
    const std::uint32_t tagIndex = m_tagIndex.Insert(move.tag, added);
    if (added) m_openOf.push_back(DenseIds::kNone);
    std::uint32_t& open = m_openOf[tagIndex];
    if (open != DenseIds::kNone) {
        // Moved: it was there until the site concluded otherwise, and the next stay starts
        // then. Gone: it left with its last report there, as a monitor's visit departs.
        Stay& stay = m_stays[open];
        Visit& v = stay.visit;
        if (!move.to.empty()) v.lastMs = std::max(v.lastMs, move.wallMs);
        End(stay, move.to.empty() ? VisitEnd::Away : VisitEnd::Moved);
        m_free.push_back(open);
        open = DenseIds::kNone;
        --m_openCount;
    }
    if (move.to.empty()) return;
    std::uint32_t slot = 0;
    if (m_free.empty()) {
        slot = static_cast<std::uint32_t>(m_stays.size());
        m_stays.emplace_back();
    } else {
        slot = m_free.back();
        m_free.pop_back();
    }
    Stay& stay = m_stays[slot];
    stay.reader = ReaderOf(move.to);
    stay.live = true;
    stay.visit = Visit{};
    stay.visit.tag = move.tag;
    stay.visit.arrivedMs = move.wallMs;
    stay.visit.lastMs = move.wallMs;
    stay.changed = true;
    stay.written = false;
    stay.foldMinuteMs = 0;
    stay.foldLastMs = 0;
    stay.fold.clear();  // its room kept for the next stay's
    m_openOf[tagIndex] = slot;
    ++m_openCount;
    if (move.slot < kMaxHintSlots) {
        if (m_stayAtHint.size() <= move.slot) m_stayAtHint.resize(move.slot + 1, DenseIds::kNone);
        m_stayAtHint[move.slot] = slot;
    }
    m_fresh.push_back(slot);
}

void SiteHistory::Apply(const SiteHeardAtWhere& heard) {
    std::uint32_t at =
        heard.slot < m_stayAtHint.size() ? m_stayAtHint[heard.slot] : DenseIds::kNone;
    // The hint is taken only for the tag's open stay: a slot since used again is looked up.
    if (at == DenseIds::kNone || !m_stays[at].live || m_stays[at].visit.tag != heard.tag) {
        const std::uint32_t tagIndex = m_tagIndex.Find(heard.tag);
        if (tagIndex == DenseIds::kNone || m_openOf[tagIndex] == DenseIds::kNone) return;
        at = m_openOf[tagIndex];
    }
    Stay& stay = m_stays[at];
    // Heard at the where it had before.
    if (m_readers[stay.reader].where != heard.where) return;
    Visit& v = stay.visit;
    const auto strength = static_cast<double>(heard.strength);
    if (v.reports == 0) {
        v.strengthMin = v.strengthMax = strength;
    } else {
        v.strengthMin = std::min(v.strengthMin, strength);
        v.strengthMax = std::max(v.strengthMax, strength);
    }
    v.reports += heard.reports;
    v.strengthSum += strength * static_cast<double>(heard.reports);
    v.lastMs = std::max(v.lastMs, heard.wallMs);
    stay.changed = true;
    const std::int64_t minute = MinuteOf(heard.wallMs);
    if (minute != stay.foldMinuteMs) {
        Unfold(heard.tag, stay);
        stay.foldMinuteMs = minute;
    }
    if (minute != m_minute) m_otherMinute = true;
    stay.foldLastMs = std::max(stay.foldLastMs, heard.wallMs);
    const auto same = std::find_if(stay.fold.begin(), stay.fold.end(), [&heard](const Fold& f) {
        return f.strength == heard.strength;
    });
    if (same == stay.fold.end()) {
        stay.fold.push_back({heard.strength, heard.reports});
    } else {
        same->reports += heard.reports;
    }
}

void SiteHistory::HandOver(std::int64_t wallMs) {
    if (m_stopped) return;
    const std::int64_t minute = MinuteOf(wallMs);
    // A minute's folds are handed over once it is over: looked for in every stay only when
    // a fold may be of a minute other than this one.
    if (minute != m_minute || m_otherMinute) {
        for (Stay& stay : m_stays) {
            if (stay.live && !stay.fold.empty() && stay.foldMinuteMs != minute)
                Unfold(stay.visit.tag, stay);
        }
        m_minute = minute;
        m_otherMinute = false;
    }
    const auto hand = [this](Stay& stay) {
        m_batch.namedVisits.push_back({m_readers[stay.reader].writerId, stay.visit});
        stay.changed = false;
        stay.written = true;
    };
    // New stays at once: what a reader of the file sees first of a stay.
    for (const std::uint32_t slot : m_fresh) {
        Stay& stay = m_stays[slot];
        if (stay.live && !stay.written) hand(stay);
    }
    m_fresh.clear();
    // The growth: a round through the slots takes GrowthPeriod() hand-overs, a share of
    // them each, so that each second writes about as many (the fifth hand-over takes the
    // first share, as a monitor's growth goes every fifth second).
    m_grownLast = 0;
    const std::size_t period = GrowthPeriod();
    const std::size_t share = (m_stays.size() + period - 1) / period;
    const std::size_t from = (++m_handOvers % period) * share;
    for (std::size_t k = from; k < std::min(from + share, m_stays.size()); ++k) {
        Stay& stay = m_stays[k];
        if (!stay.live || !stay.changed) continue;
        hand(stay);
        ++m_grownLast;
    }
    m_batch.wallMs = wallMs;
    m_writer->Push(std::exchange(m_batch, HistoryBatch{}));
}

void SiteHistory::Stop(std::int64_t wallMs) {
    if (m_stopped) return;
    for (Stay& stay : m_stays) {
        if (stay.live) End(stay, VisitEnd::Stop);
    }
    std::fill(m_openOf.begin(), m_openOf.end(), DenseIds::kNone);
    m_openCount = 0;
    m_batch.wallMs = wallMs;
    m_writer->Push(std::exchange(m_batch, HistoryBatch{}));
    m_writer->Finish();
    m_stopped = true;
}

}  // namespace veltora
