#pragma once
// The site's own history: a visit per stay of a tag at a where, written into the history
// file (history/history_writer, on its own thread) under the reader name "site:<where>", so
// that veltora-history answers where a tag was at any time. A stay begins when the site
// places the tag at a reader and ends when it moves to another (ended "moved"; the next
// stay begins at the same moment) or is gone (ended "away", at its last report there, as a
// monitor's visit departs). Its reports and strengths are those heard at that reader while the tag
// was there, and they fill the per-minute figures too. Plain C++, on the site face's main thread.
//
// A stay's reports of the current minute are folded, one entry a strength, and handed over
// once the minute is over or the stay ends: a site of 200,000 tags hears each every second,
// and the writer spent most of a core writing each tag's minute row again every second.
//
// The growth of open stays is handed over at most every kGrowthEvery hand-overs, and no more
// than kGrowthPerHandOver stays are looked at a hand-over: a site of 200,000 stays writes
// each one's growth every 58 s, rather than all of them (one UPDATE each) at once. That is
// about what a kill loses of the minute rows anyway (the current minute's fold), and each
// UPDATE was a good part of the writer's work. Stays that begin or end are handed over at
// the next hand-over, whatever their number.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/history_writer.h"
#include "site/site_ids.h"
#include "site/site_picture.h"

namespace veltora {

inline constexpr char kSiteReaderPrefix[] = "site:";

class SiteHistory {
public:
    // Starts the writer on `settings` (its thread opens the file; a file it cannot use is
    // said in the writer's status, and the site goes on without history). The settings'
    // reader is not used: the site writes only under "site:<where>" names, and closes the
    // stays a killed site left open under them ("restart") at its first write.
    explicit SiteHistory(HistorySettings settings);
    ~SiteHistory();
    SiteHistory(const SiteHistory&) = delete;
    SiteHistory& operator=(const SiteHistory&) = delete;

    // The moves and heard reports taken from the picture at one time (moves first).
    void Take(const std::vector<SiteMove>& moves, const std::vector<SiteHeardAtWhere>& heard);
    // Hands what gathered to the writer (once a second). Stays that began or ended go every
    // time; the growth of an open one every GrowthPeriod() calls.
    void HandOver(std::int64_t wallMs);
    static constexpr std::size_t kGrowthEvery = 5;
    static constexpr std::size_t kGrowthPerHandOver = 3500;
    // The hand-overs between two of an open stay's growth: kGrowthEvery, or more with more
    // stays than kGrowthEvery * kGrowthPerHandOver (the most open at once since the start).
    std::size_t GrowthPeriod() const noexcept;
    // The site stops at `wallMs`: every open stay ends at its last report ("stop"), the last
    // hand-over is written and the file closed. Later calls do nothing.
    void Stop(std::int64_t wallMs);

    static std::string ReaderName(const std::string& where) { return kSiteReaderPrefix + where; }
    HistoryWriter& Writer() noexcept { return *m_writer; }
    std::size_t OpenStays() const noexcept { return m_openCount; }
    // Growth handed over in the last HandOver (the open stays' visits, not the new or ended).
    std::size_t GrownLastHandOver() const noexcept { return m_grownLast; }

private:
    struct Fold {
        std::int32_t strength = 0;
        std::int64_t reports = 0;
    };
    struct Stay {
        std::uint32_t reader = 0;  // in m_readers
        bool live = false;         // a slot of m_stays in use
        Visit visit;
        bool changed = true;
        bool written = false;  // handed over once at least
        // The reports of the minute beginning at foldMinuteMs not yet handed over, a
        // strength each (exact: the minute's figures are a minimum, a maximum and a sum).
        std::int64_t foldMinuteMs = 0;
        std::int64_t foldLastMs = 0;
        std::vector<Fold> fold;
    };

    void Apply(const SiteMove& move);
    void Apply(const SiteHeardAtWhere& heard);
    void End(Stay& stay, VisitEnd end);
    // The stay's folded reports go into the batch.
    void Unfold(std::int64_t tag, Stay& stay);

    struct Reader {
        std::string where;
        std::string name;  // "site:<where>"
        std::uint32_t writerId = 0;
    };
    std::uint32_t ReaderOf(const std::string& where);

    std::unique_ptr<HistoryWriter> m_writer;
    std::vector<Reader> m_readers;
    std::unordered_map<std::string, std::uint32_t> m_readerOf;  // by where
    // The stays in slots that are used again (so that the growth's round keeps its place);
    // the open ones' slots by the tag's index (kNone: none open); the slots free; the stays
    // begun since the last hand-over.
    std::vector<Stay> m_stays;
    DenseIds m_tagIndex;
    std::vector<std::uint32_t> m_openOf;
    std::size_t m_openCount = 0;
    // The stay last opened for a tag, by the picture's slot of it (SiteMove::slot): a heard's
    // stay found without a lookup.
    std::vector<std::uint32_t> m_stayAtHint;
    std::vector<std::uint32_t> m_free;
    std::vector<std::uint32_t> m_fresh;
    HistoryBatch m_batch;
    std::size_t m_handOvers = 0;
    std::size_t m_grownLast = 0;
    // The minute of the last hand-over, and whether a report folded since is of another.
    std::int64_t m_minute = 0;
    bool m_otherMinute = false;
    bool m_stopped = false;
};

}  // namespace veltora
