#pragma once
// Visits: a tag arrives with its first accepted report after being away, and departs when
// no accepted report of it came for the away time (a departure is recorded at the visit's
// last report). A tag the monitor expects (a named one) is missing once it has not been
// heard for the missing time. While the link is out no tag departs or goes missing, since
// the reader could not hear; the visits open then are marked, and ageing starts again
// from the link's return. Plain C++, fed on the session's thread in report order.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "intake/clock.h"

namespace veltora {

inline constexpr std::int64_t kDefaultAwayAfterSeconds = 30;
inline constexpr std::int64_t kDefaultMissingAfterSeconds = 600;

// How a visit ended; Open while it goes on. Moved: the site face placed the tag at another
// reader (a monitor's visits never end so).
enum class VisitEnd : std::uint8_t { Open, Away, Stop, Moved };

// A visit as it stands: its first and last report (wall ms), its reports and their
// strengths.
struct Visit {
    std::int64_t tag = 0;
    std::int64_t arrivedMs = 0;
    std::int64_t lastMs = 0;
    std::int64_t reports = 0;
    double strengthMin = 0.0;
    double strengthMax = 0.0;
    double strengthSum = 0.0;
    bool unheard = false;  // an outage of the link fell within it
    VisitEnd end = VisitEnd::Open;

    double StrengthMean() const noexcept {
        return reports > 0 ? strengthSum / static_cast<double>(reports) : 0.0;
    }
};

enum class PresenceKind : std::uint8_t { Arrived, Departed, Missing };

struct PresenceEvent {
    PresenceKind kind = PresenceKind::Arrived;
    std::int64_t tag = 0;
    // When it happened (wall ms): the arriving report; the last report of a departed
    // visit; the tick that found a tag missing.
    std::int64_t wallMs = 0;
    // The visit arrived (or departed); for a missing tag, the last visit's figures if there
    // was one in this session (reports 0 otherwise).
    Visit visit;
};

struct VisitOptions {
    std::int64_t awayAfterMs = kDefaultAwayAfterSeconds * 1000;
    std::int64_t missingAfterMs = kDefaultMissingAfterSeconds * 1000;
};

class VisitTracker {
public:
    explicit VisitTracker(VisitOptions options = {});

    // An accepted report of `tag` at `at` with strength `strength`. Appends an Arrived event
    // to `events` when it starts a visit.
    void Report(std::int64_t tag, const ClockReading& at, double strength,
                std::vector<PresenceEvent>& events);

    // The tag tick at `now`: appends a Departed event for every visit whose last report is
    // more than the away time old, and a Missing event for every expected tag not heard for
    // the missing time (once until it is heard again). Nothing while the link is out.
    void Tick(const ClockReading& now, std::vector<PresenceEvent>& events);

    // The link went out, or came back, at `at`.
    void LinkLost(const ClockReading& at);
    void LinkRestored(const ClockReading& at);
    bool LinkOut() const noexcept { return m_linkOut; }

    // The monitor stops: every open visit departs at its last report, ended by the stop.
    void CloseAll(std::vector<PresenceEvent>& events);

    // The tags expected to be present (the named ones). A tag newly expected counts as
    // heard at `now` unless it was heard since the start.
    void SetExpected(const std::vector<std::int64_t>& tags, const ClockReading& now);

    // The visits that began, grew or ended since the last call, ended ones first, each as
    // it stands now (a visit that ended is reported once more, then forgotten). Without
    // `grown`, an open visit already taken once stays for a later call: its growth is
    // written less often than its beginning and end.
    void TakeChanged(std::vector<Visit>& out, bool grown = true);
    // As TakeChanged with growth, keeping nothing: for a feed that writes no history, so
    // that what no one takes does not pile up.
    void ForgetChanged();

    // The open visit of `tag` as it stands, or nothing. A copy: the tracker keeps its visits
    // packed, not as Visit.
    std::optional<Visit> Find(std::int64_t tag) const;
    std::size_t OpenVisits() const noexcept { return m_openCount; }
    const VisitOptions& Options() const noexcept { return m_options; }

private:
    // An open visit packed into 48 bytes (a million open visits are 46 MiB, not 140 MB of
    // hash and list nodes). The figures that do not fit the narrow fields (a strength that
    // is not a whole number within 16 bits, a sum past 32 bits, 2^26 reports, a visit longer
    // than 24 days, the wall clock set 24 days away from the monotonic one) move the visit's
    // figures to m_wide, exactly; the narrow ones are read back as the same doubles and
    // times, so no result changes.
    struct Slot {
        std::int64_t tag = 0;
        std::int64_t arrivedMs = 0;
        std::int32_t lastAfterArrivedMs = 0;  // lastMs - arrivedMs
        // lastMonoMs - lastMs - m_monoMinusWallMs: the clocks keep their distance.
        std::int32_t monoSkewMs = 0;
        std::uint32_t bits = 0;  // reports (low 26 bits) and the flags
        std::int16_t strengthMin = 0;
        std::int16_t strengthMax = 0;
        std::int32_t strengthSum = 0;
        // The age order (least recently heard first) as slot numbers; a free slot's next
        // is the next free one.
        std::uint32_t prev = 0;
        std::uint32_t next = 0;
        // The changed visits, in the order first changed since the last take with growth.
        std::uint32_t nextChanged = 0;
    };
    static_assert(sizeof(Slot) == 48, "a slot is what a million visits cost 48 MB for");
    struct Wide {
        std::int64_t lastMonoMs = 0;
        std::int64_t lastMs = 0;
        std::int64_t reports = 0;
        double strengthMin = 0.0;
        double strengthMax = 0.0;
        double strengthSum = 0.0;
    };
    struct Expected {
        std::int64_t heardMonoMs = 0;
        bool missing = false;
    };

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kReportsMask = (1U << 26) - 1;
    static constexpr std::uint32_t kInChain = 1U << 26;  // in the chain of changed visits
    static constexpr std::uint32_t kLive = 1U << 27;     // holds an open visit
    static constexpr std::uint32_t kWide = 1U << 28;     // its figures are in m_wide
    static constexpr std::uint32_t kUnheard = 1U << 29;  // Visit::unheard
    static constexpr std::uint32_t kTaken = 1U << 30;    // TakeChanged handed it out before
    static constexpr std::uint32_t kChanged = 1U << 31;  // to be handed out
    static constexpr std::uint32_t kChunkShift = 12;     // slots come in chunks of 4,096

    Slot& At(std::uint32_t slot) noexcept {
        return m_chunks[slot >> kChunkShift][slot & ((1U << kChunkShift) - 1)];
    }
    const Slot& At(std::uint32_t slot) const noexcept {
        return m_chunks[slot >> kChunkShift][slot & ((1U << kChunkShift) - 1)];
    }
    Visit Load(std::uint32_t slot) const;
    void Store(std::uint32_t slot, const Visit& v, std::int64_t lastMonoMs);
    std::int64_t LastMonoMs(std::uint32_t slot) const;
    void MarkChanged(std::uint32_t slot);
    // The slot of `tag`'s open visit, or kNone.
    std::uint32_t Lookup(std::int64_t tag) const noexcept;
    std::size_t Home(std::int64_t tag) const noexcept;
    std::uint32_t Open(std::int64_t tag);
    void Close(std::uint32_t slot);
    void Unlink(std::uint32_t slot) noexcept;
    void Append(std::uint32_t slot) noexcept;
    void GrowIndex();
    void TakeAll(std::vector<Visit>* out);
    void ReleaseSlots() noexcept;
    std::int64_t AgeBase(std::int64_t lastMonoMs) const noexcept {
        return lastMonoMs > m_ageFromMonoMs ? lastMonoMs : m_ageFromMonoMs;
    }

    VisitOptions m_options;
    std::vector<std::unique_ptr<Slot[]>> m_chunks;
    std::uint32_t m_slots = 0;  // slots made so far
    std::size_t m_openCount = 0;
    // Tag -> slot: open addressing on the slot's tag, at most 0.7 full (kNone is empty).
    std::vector<std::uint32_t> m_index;
    unsigned m_indexBits = 0;
    std::unordered_map<std::uint32_t, Wide> m_wide;
    // The age order's ends.
    std::uint32_t m_oldest = kNone;
    std::uint32_t m_newest = kNone;
    std::uint32_t m_free = kNone;
    // Slots of visits that ended while the changed chain or m_fresh may still name them:
    // they keep their tag and are used again only once both are cleared, so that an entry
    // always names its own tag.
    std::uint32_t m_retired = kNone;
    std::uint32_t m_retiredLast = kNone;
    // The chain of changed visits' slots (through Slot::nextChanged; a visit taken without
    // growth stays in it, skipped unless it grows), and the slots of those begun since the
    // last call. An entry whose visit ended stands for its tag's later visit, if one is open.
    std::uint32_t m_changedFirst = kNone;
    std::uint32_t m_changedLast = kNone;
    std::vector<std::uint32_t> m_fresh;
    // The monotonic clock less the wall clock at the first report.
    std::int64_t m_monoMinusWallMs = 0;
    bool m_clocksSeen = false;
    std::vector<Visit> m_ended;  // ended since TakeChanged
    std::unordered_map<std::int64_t, Expected> m_expected;
    std::unordered_map<std::int64_t, Visit> m_lastVisit;  // of expected tags, for Missing
    bool m_linkOut = false;
    // Ageing counts from here when it is later than a visit's last report (the link's
    // return).
    std::int64_t m_ageFromMonoMs = std::numeric_limits<std::int64_t>::min();
};

}  // namespace veltora
