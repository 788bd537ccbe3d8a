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

std::int64_t MinuteOf(std::int64_t wallMs) {
    return wallMs - (((wallMs % kMinuteMs) + kMinuteMs) % kMinuteMs);
}

}  // namespace

void SiteHistory::Unfold(std::int64_t tag, Stay& stay) {
    for (const Fold& f : stay.fold) {
        m_batch.reports.push_back(
            {tag, stay.foldLastMs, static_cast<double>(f.strength), f.reports, stay.reader});
    }
    stay.fold.clear();
}

void SiteHistory::End(Stay& stay, VisitEnd end) {
    Unfold(stay.visit.tag, stay);
    stay.visit.end = end;
    m_batch.namedVisits.push_back({std::move(stay.reader), stay.visit});
}

void SiteHistory::Apply(const SiteMove& move) {
    if (auto it = m_open.find(move.tag); it != m_open.end()) {
        // Moved: it was there until the site concluded otherwise, and the next stay starts
        // then. Gone: it left with its last report there, as a monitor's visit departs.
        Visit& v = it->second.visit;
        if (!move.to.empty()) v.lastMs = std::max(v.lastMs, move.wallMs);
        End(it->second, move.to.empty() ? VisitEnd::Away : VisitEnd::Moved);
        m_open.erase(it);
    }
    if (move.to.empty()) return;
    Stay stay;
    stay.reader = ReaderName(move.to);
    stay.visit.tag = move.tag;
    stay.visit.arrivedMs = move.wallMs;
    stay.visit.lastMs = move.wallMs;
    m_open.insert_or_assign(move.tag, std::move(stay));
}

void SiteHistory::Apply(const SiteHeardAtWhere& heard) {
    auto it = m_open.find(heard.tag);
    if (it == m_open.end()) return;
    Stay& stay = it->second;
    // Heard at the where it had before: compared without making the name.
    const std::size_t prefix = sizeof kSiteReaderPrefix - 1;
    if (stay.reader.size() != prefix + heard.where.size() ||
        stay.reader.compare(prefix, std::string::npos, heard.where) != 0)
        return;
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
    const bool grown = ++m_handOvers % kGrowthEvery == 0;
    const std::int64_t minute = MinuteOf(wallMs);
    for (auto& [tag, stay] : m_open) {
        if (!stay.fold.empty() && stay.foldMinuteMs != minute) Unfold(tag, stay);
        if (!stay.changed || (stay.written && !grown)) continue;
        m_batch.namedVisits.push_back({stay.reader, stay.visit});
        stay.changed = false;
        stay.written = true;
    }
    m_batch.wallMs = wallMs;
    m_writer->Push(std::exchange(m_batch, HistoryBatch{}));
}

void SiteHistory::Stop(std::int64_t wallMs) {
    if (m_stopped) return;
    for (auto& [tag, stay] : m_open) End(stay, VisitEnd::Stop);
    m_open.clear();
    m_batch.wallMs = wallMs;
    m_writer->Push(std::exchange(m_batch, HistoryBatch{}));
    m_writer->Finish();
    m_stopped = true;
}

}  // namespace veltora
