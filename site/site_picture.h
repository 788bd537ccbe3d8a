#pragma once
// The site's picture: every reader the broker carries, every tag they hear, and where each
// tag is. Plain C++ on the main thread; times come in as arguments (the site face's clock),
// so that tests place tags on a fake clock.
//
// Where a tag is: the reader with the most reports of it over the last `windowSeconds`,
// ties going to the reader whose report came last. The answer changes only once one and the
// same other reader has stayed ahead of the current one for `holdSeconds`; whenever the
// current reader is ahead again (or a third one leads) the count starts over. A tag no
// reader has heard for `awayAfterSeconds` is gone. A tag not placed (new, or gone) takes
// the leader at once. Readers that go offline stop counting at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "site/site_ids.h"
#include "site/site_payload.h"

namespace veltora {

struct WhereSettings {
    int windowSeconds = 10;
    int holdSeconds = 10;
    int awayAfterSeconds = 30;  // --away-after's default, as the monitor's visits have it
    std::size_t maxReaders = 10'000;
    std::size_t maxTags = 1'000'000;
};

// A moment on the site face's clock: monotonic for the rule, wall for what is shown.
struct SiteTime {
    std::int64_t monotonicMs = 0;
    std::int64_t wallMs = 0;
};

struct SiteReader {
    std::string key;   // its topic prefix
    std::string name;  // from heard; else the last part of the key; the key if either is taken
    std::string host, device;
    std::optional<bool> online;         // from state; unknown until it comes
    std::optional<bool> reading;        // from status: the link reading, or gone
    std::int64_t reportsPerSecond = 0;  // in its latest heard
    std::int64_t errors = 0;
    std::int64_t activeTags = 0;
    std::int64_t lastSeenWallMs = 0;  // its latest message of any kind; 0: none
};

inline constexpr std::uint32_t kNoSlot = DenseIds::kNone;

struct SiteMove {
    std::int64_t tag = 0;
    std::string from;         // reader name; empty: not placed before
    std::string to;           // reader name; empty: gone
    std::int64_t wallMs = 0;  // when the site concluded it
    bool first = false;       // the tag's first placement since the site started
    // The tag's slot in the picture, for whoever keeps something a tag to find it without a
    // lookup (a hint: checked against `tag` before use).
    std::uint32_t slot = kNoSlot;
};

// A heard's reports of a tag at the reader it is placed at, once placed: what its stay
// there is made of. `movesBefore`: how many of the moves taken with it came before it.
struct SiteHeardAtWhere {
    std::int64_t tag = 0;
    std::string where;
    std::int64_t reports = 0;
    std::int32_t strength = 0;
    std::int64_t wallMs = 0;
    std::size_t movesBefore = 0;
    std::uint32_t slot = kNoSlot;  // as SiteMove's
};

struct SiteTagView {
    std::int64_t tag = 0;
    std::string where;                // reader name; empty while gone
    std::int32_t strength = 0;        // its latest strength at `where`
    std::int64_t sinceWallMs = 0;     // placed there, or gone, at
    std::vector<std::string> others;  // other readers hearing it within the window
    bool gone = false;
};

class SitePicture {
public:
    explicit SitePicture(WhereSettings settings = {});

    // A message on one of the monitor `reader`'s topics (its prefix), read at `now`. Bad
    // input is counted, by kind, and changes nothing.
    void OnMessage(const std::string& reader, SiteTopic kind, std::string_view payload,
                   SiteTime now);
    // Places the tags again whose counts have aged, or whose hold or away time is up; call
    // once a second. Tags where nothing of the rule came due since they were placed are
    // passed over: placing them again would conclude the same.
    void Tick(SiteTime now);

    // The moves since the last call, in the order made.
    std::vector<SiteMove> TakeMoves();
    // Tags whose where changed since the last call (moved, placed, gone).
    std::vector<std::int64_t> TakeChangedTags();
    // Once on, every heard's reports at the tags' wheres are kept until taken, with the
    // moves (take both at once, moves first: `movesBefore` counts into those moves).
    void KeepHeardAtWhere(bool on) noexcept { m_keepHeard = on; }
    std::vector<SiteHeardAtWhere> TakeHeardAtWhere();
    // The same into `into` (cleared first), which keeps its room: a heard of each reader each
    // second is hundreds of these, and a fresh vector grew to them every drain.
    void TakeHeardAtWhere(std::vector<SiteHeardAtWhere>& into);

    const std::vector<SiteReader>& Readers() const noexcept { return m_readers; }
    std::size_t TagCount() const noexcept { return m_tags.size(); }
    std::optional<SiteTagView> Tag(std::int64_t tag) const;
    // Every tag, in order of their numbers.
    std::vector<SiteTagView> Tags() const;
    // Every tag's number, in no order.
    std::vector<std::int64_t> TagIds() const;
    // How many readers are online and reading, and how many tags are gone: the site's
    // summary, counted without making every tag's view.
    struct Counts {
        std::size_t online = 0;
        std::size_t reading = 0;
        std::size_t gone = 0;
    };
    Counts Count() const noexcept;
    std::uint64_t BadCount(BadInput kind) const noexcept { return m_bad[static_cast<int>(kind)]; }
    const WhereSettings& Settings() const noexcept { return m_settings; }
    // Counts bad input found before the picture saw it (a payload too big to hand over).
    void CountBad(BadInput kind) { Count(kind); }

private:
    struct Second {
        std::int64_t ms;  // when the heard came
        std::int64_t reports;
    };
    struct Hearing {
        std::uint32_t reader = 0;
        std::int64_t lastMs = 0;  // the latest report's arrival
        std::int32_t strength = 0;
        std::vector<Second> seconds;  // within the window, oldest first
    };
    struct TagState {
        std::int64_t id = 0;
        std::vector<Hearing> hearings;
        int where = -1;  // a reader's index; -1: not placed, or gone
        bool gone = false;
        std::int64_t sinceWallMs = 0;
        int challenger = -1;
        std::int64_t challengerSinceMs = 0;
        std::int64_t lastHeardMs = 0;
        std::int64_t lastHeardWallMs = 0;
    };

    int ReaderIndex(const std::string& key);
    // Gives the reader `wanted` as its name, or its key when another reader has that name.
    void Name(std::uint32_t reader, const std::string& wanted);
    void OnHeard(std::uint32_t reader, const HeardPayload& heard, SiteTime now);
    // Places the tag by the rule at `now`, and notes when the rule next has to look at it.
    void Place(std::uint32_t slot, SiteTime now);
    void Conclude(TagState& tag, SiteTime now);
    // The first moment after `now` at which placing the tag again may conclude otherwise: a
    // count leaving the window, the hold or the away time up.
    std::int64_t DueMs(const TagState& tag) const;
    void MoveTo(TagState& tag, int to, SiteTime now);
    void Count(BadInput kind) { ++m_bad[static_cast<int>(kind)]; }
    SiteTagView View(std::int64_t id, const TagState& tag) const;

    WhereSettings m_settings;
    std::vector<SiteReader> m_readers;
    std::unordered_map<std::string, std::uint32_t> m_readerAt;
    // The tags in slots, never freed (a gone tag stays known), found by number; each slot's
    // due time beside them, so that the second's tick reads a small array rather than every
    // tag's state.
    std::vector<TagState> m_tags;
    std::vector<std::int64_t> m_due;
    DenseIds m_slotOf;
    // Each reader's tags' slots in the order of its last heard (kNone: not kept), and the
    // current heard's as they are found.
    std::vector<std::vector<std::uint32_t>> m_lastSlots;
    std::vector<std::uint32_t> m_slotsNow;
    std::vector<SiteMove> m_moves;
    std::vector<std::int64_t> m_changed;
    bool m_keepHeard = false;
    std::vector<SiteHeardAtWhere> m_heard;
    std::uint64_t m_bad[kBadInputKinds] = {};
};

}  // namespace veltora
