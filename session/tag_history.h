#pragma once
// What the tag view remembers of each tag beyond the tag table: the time, exact strength,
// frame and flags of every accepted report for the last hour, and a few counts the table
// does not keep.
//
// Memory is bounded three ways. A sample older than the longest plot span (60 minutes
// on the monotonic clock) is dropped; one tag keeps at most `samplesPerTag` samples; and
// all samples together take at most `memoryBytes` (64 MiB unless told otherwise: 40 bytes
// a sample in the ring, SampleBytes(), so about 1.64 million samples). Whichever limit is
// met, the oldest samples go first. Each tag also costs 56 bytes of counts, TagBytes(),
// and 96 more once it is heard a second time (or goes quiet a second time without a
// report between), ExtraTagBytes(): a tag heard once has its counts in what its one
// report gives. Another 16 bytes of index are kept once tags are looked up by ID. All are
// kept for the run like the tag table's own rows and for as many tags (kMaxTagRows).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "intake/clock.h"
#include "tags/packet_fields.h"
#include "tags/tag_table.h"

namespace veltora {

struct HistoryLimits {
    std::int64_t maxAgeMs = 60 * 60 * 1000;
    std::size_t samplesPerTag = 36000;  // ten a second for an hour
    std::size_t memoryBytes = std::size_t{64} << 20;
    // Tags kept; the reports of any further tags are passed over, as the table keeps no
    // row for them either.
    std::size_t maxTags = kMaxTagRows;
};

struct TagSample {
    std::int64_t wallMs = 0;  // when accepted, ms since 1970 UTC
    double strength = 0.0;    // field 3's exact value (tags/strength_value.h)
    std::int64_t frame = 0;   // fields 2 and 4 as the table converted them
    std::int16_t flags = 0;
    bool operator==(const TagSample&) const = default;
};

// Samples shown in a row's sparkline.
inline constexpr std::size_t kRecentSamples = 10;

struct TagStats {
    std::int64_t tagId = 0;
    std::int64_t firstWallMs = 0;
    std::int64_t lastWallMs = 0;
    std::int64_t lastMonoMs = 0;
    std::uint64_t lastOrder = 0;  // the place of its latest report among all accepted
    std::int64_t lastFrame = 0;
    std::uint64_t reports = 0;
    // The sum of the gaps between consecutive frame numbers; a frame number that stays or
    // falls adds nothing. Stops at the largest value instead of wrapping.
    std::uint64_t framesSkipped = 0;
    std::uint64_t timesQuiet = 0;  // active-to-quiet changes seen by the tag tick
    // The longest time between two consecutive reports, on the monotonic clock; a silence
    // still going on counts once the tag is heard again.
    std::int64_t longestSilenceMs = 0;
    // Field 3's exact values since the first report: lowest, highest and their sum (the
    // mean is the sum over `reports`).
    double strengthMin = 0.0;
    double strengthMax = 0.0;
    double strengthSum = 0.0;
    bool quiet = false;
    // The last kRecentSamples strengths, oldest first; kept apart from the ring so they
    // outlive its limits.
    std::array<std::int16_t, kRecentSamples> recent{};
    std::uint8_t recentCount = 0;
    bool operator==(const TagStats&) const = default;
};

class TagHistory {
public:
    // Bytes one sample takes in the ring.
    static std::size_t SampleBytes() noexcept;
    // Bytes every tag takes, and the bytes more a tag heard twice takes.
    static std::size_t TagBytes() noexcept;
    static std::size_t ExtraTagBytes() noexcept;

    explicit TagHistory(HistoryLimits limits = {});

    // Adds the sample of one accepted report and updates its tag's counts. Drops samples
    // that the limits no longer allow. A report of a new tag when maxTags are kept changes
    // nothing. Cannot fail.
    void Record(const PacketFields& packet, const ClockReading& reading);
    // The same for a report the tag table has just recorded in row `row` (a
    // PacketIntake::RowObserver). Tags are numbered as the rows while every report comes
    // this way from one table: the tag is then found by its row, without a lookup. A row
    // that holds another tag here (the table was built anew) or one past the tags known
    // (reports came before this history was fed) has its tag looked up by ID, as Record does,
    // from then on.
    void Record(const PacketFields& packet, const ClockReading& reading, std::size_t row);

    // After a tag tick at `nowMonoMs`: counts the tags that went quiet at that tick (the
    // table's WentQuiet) and drops samples older than the age limit. Rows without a tag of
    // their own here (none, when every report went through Record) are passed over. Costs
    // time in proportion to the rows that went quiet and the samples dropped.
    void NoteTagTick(const TagTable& table, std::int64_t nowMonoMs);

    std::size_t TagCount() const noexcept { return m_tags.size(); }
    // Tags are numbered in the order they were first recorded (the table's row order).
    // The counts are put together from what the tag keeps: a copy.
    TagStats Stats(std::size_t tag) const;
    // Two of them alone, without the copy.
    std::int64_t TagId(std::size_t tag) const { return m_tags[tag].tagId; }
    std::uint64_t LastOrder(std::size_t tag) const { return m_tags[tag].lastOrder; }
    // Tags heard more than once (or gone quiet twice), which keep counts of their own.
    std::size_t TagsWithExtra() const noexcept { return m_extra.size(); }
    // The number of the tag `tagId`, or nothing. The first call builds the index of tag IDs
    // that reports given with their rows do without, and keeps it up to date from then on.
    std::optional<std::size_t> IndexOf(std::int64_t tagId) const;

    // The tag's samples kept in the ring, oldest first, calling fn(const TagSample&).
    template <typename Fn>
    void ForEachSample(std::size_t tag, Fn&& fn) const {
        const Tag& t = m_tags[tag];
        std::uint64_t seq = HeadSeq(t);
        const std::uint32_t count = Count(t);
        for (std::size_t n = 0; n < count; ++n) {
            const Slot& s = m_slots[static_cast<std::size_t>(seq - m_frontSeq)];
            fn(s.Sample());
            seq += s.NextGap();
        }
    }
    // Every sample kept, in the order accepted, calling fn(std::size_t tag, const TagSample&).
    template <typename Fn>
    void ForEachSampleInOrder(Fn&& fn) const {
        for (const Slot& s : m_slots) {
            if (s.Live()) fn(static_cast<std::size_t>(s.Tag()), s.Sample());
        }
    }
    std::size_t SampleCount(std::size_t tag) const { return Count(m_tags[tag]); }

    const HistoryLimits& Limits() const noexcept { return m_limits; }
    std::size_t Samples() const noexcept { return m_live; }
    // Most samples the memory limit allows, and the bytes the ring takes now.
    std::size_t MaxSlots() const noexcept { return m_maxSlots; }
    std::size_t RingBytes() const noexcept;
    // Samples dropped so far because a tag had too many, or all of them took too much
    // memory (not counting those that merely grew too old).
    std::uint64_t DroppedByTagLimit() const noexcept { return m_droppedByTag; }
    std::uint64_t DroppedByMemoryLimit() const noexcept { return m_droppedByMemory; }

private:
    // One sample in the ring, linked to the next sample of the same tag by the difference of
    // their sequence numbers (a slot's place is its sequence number minus the front's). The
    // ring never holds kMaxRingSlots slots, so the difference fits in its 27 bits; the tag's
    // number fits in 20 (kMaxTagRows), and with the flags all four share one word: 40 bytes.
    struct Slot {
        std::int64_t wallMs;
        std::int64_t monoMs;
        double strength;
        std::int64_t frame;
        // Bits 0-26 the link, 27-46 the tag's number, 47 whether live (cleared once dropped
        // by the per-tag limit; freed when it reaches the front), 48-63 the flags' bits.
        std::uint64_t packed;

        static constexpr std::uint64_t kGapMask = (std::uint64_t{1} << 27) - 1;
        static constexpr std::uint64_t kTagMask = (std::uint64_t{1} << 20) - 1;
        static constexpr std::uint64_t kLiveBit = std::uint64_t{1} << 47;
        static std::uint64_t Pack(std::uint32_t tag, std::int16_t flags) noexcept {
            return (std::uint64_t{tag} & kTagMask) << 27 | kLiveBit |
                   std::uint64_t{static_cast<std::uint16_t>(flags)} << 48;
        }
        std::uint32_t NextGap() const noexcept {
            return static_cast<std::uint32_t>(packed & kGapMask);
        }
        void SetNextGap(std::uint32_t gap) noexcept {
            packed = (packed & ~kGapMask) | (gap & kGapMask);
        }
        std::uint32_t Tag() const noexcept {
            return static_cast<std::uint32_t>(packed >> 27 & kTagMask);
        }
        bool Live() const noexcept { return (packed & kLiveBit) != 0; }
        void Drop() noexcept { packed &= ~kLiveBit; }
        TagSample Sample() const noexcept {
            return TagSample{wallMs, strength, frame,
                             static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 48))};
        }
    };
    static constexpr std::size_t kMaxRingSlots = (std::size_t{1} << 27) - 1;
    // What every tag keeps. A tag heard once has its counts in its one report: first and
    // last times alike, lowest, highest and sum the report's strength, one recent strength,
    // no gap and no silence, gone quiet at most once, at most one sample, which is its
    // newest. A second report (or a second quiet) gives it an Extra with the counts.
    // A tag's newest sample is the one of its latest report, whose sequence number is
    // lastOrder - 1; its oldest is the Extra's headBack before that.
    struct Tag {
        std::int64_t tagId = 0;
        std::int64_t lastWallMs = 0;
        std::int64_t lastMonoMs = 0;
        std::uint64_t lastOrder = 0;  // the place of its latest report among all accepted
        std::int64_t lastFrame = 0;
        double firstStrength = 0.0;    // the first report's exact strength
        std::uint32_t extra = 0;       // 0, or 1 + the place of its Extra in m_extra
        std::int16_t firstRecent = 0;  // the first report's strength as the table reads it
        std::uint8_t bits = 0;         // kQuiet, kQuietOnce, kSampleKept
    };
    static constexpr std::uint8_t kQuiet = 1;       // quiet since the last tag tick
    static constexpr std::uint8_t kQuietOnce = 2;   // without an Extra: has gone quiet once
    static constexpr std::uint8_t kSampleKept = 4;  // without an Extra: its sample is kept
    // The counts of a tag heard more than once, as TagStats has them, and its ring links.
    struct Extra {
        std::int64_t firstWallMs = 0;
        std::uint64_t reports = 0;
        std::uint64_t framesSkipped = 0;
        std::uint64_t timesQuiet = 0;
        std::int64_t longestSilenceMs = 0;
        double strengthMin = 0.0;
        double strengthMax = 0.0;
        double strengthSum = 0.0;
        std::uint32_t headBack = 0;  // its newest sample's sequence number less its oldest's
        std::uint32_t count = 0;     // its samples in the ring
        std::array<std::int16_t, kRecentSamples> recent{};
        std::uint8_t recentCount = 0;
    };
    std::uint32_t Count(const Tag& t) const noexcept {
        if (t.extra != 0) return m_extra[t.extra - 1].count;
        return (t.bits & kSampleKept) != 0 ? 1U : 0U;
    }
    std::uint32_t HeadBack(const Tag& t) const noexcept {
        return t.extra != 0 ? m_extra[t.extra - 1].headBack : 0U;
    }
    static std::uint64_t TailSeq(const Tag& t) noexcept { return t.lastOrder - 1; }
    std::uint64_t HeadSeq(const Tag& t) const noexcept { return TailSeq(t) - HeadBack(t); }
    // The tag's Extra, made from what its one report gave if it has none yet.
    Extra& ExtraOf(Tag& t);
    // The counts of a tag heard once, read from its one report, as an Extra would hold them.
    static Extra HeardOnce(const Tag& t) noexcept;
    // The ring links: without an Extra, `headBack` must be 0 and `count` at most 1.
    void SetLinks(Tag& t, std::uint32_t headBack, std::uint32_t count) noexcept;

    Slot& At(std::uint64_t seq) { return m_slots[static_cast<std::size_t>(seq - m_frontSeq)]; }
    // The slot of `tagId` in m_index: the one holding its tag, or the empty slot where it
    // would go. m_index must not be empty.
    std::size_t IndexSlot(std::int64_t tagId) const noexcept;
    // The slot's value for tag number `tag` of `tagId`.
    static std::uint64_t IndexEntry(std::int64_t tagId, std::size_t tag) noexcept;
    // Doubles m_index (16 slots at first) and places every tag again.
    void GrowIndex() const;
    // Adds a tag for `packet`, tag number m_tags.size(), to m_index if that is kept.
    void AddTag(const PacketFields& packet);
    // Adds the sample and the counts of a report of tag number `index`; `added` when the
    // tag was added for it.
    void Apply(const PacketFields& packet, const ClockReading& reading, std::uint32_t index,
               bool added);
    void PopFront();
    void DropOlderThan(std::int64_t nowMonoMs);

    HistoryLimits m_limits;
    std::size_t m_maxSlots;
    std::deque<Slot> m_slots;  // in the order accepted; the front is the oldest
    std::uint64_t m_frontSeq = 0;
    std::size_t m_live = 0;
    std::vector<Tag> m_tags;
    std::vector<Extra> m_extra;  // in the order the tags came to need one
    // TagID -> position in m_tags, open addressing with linear probing, at most half full.
    // A slot is 0 when empty, else the TagID's hash's upper 32 bits over the position + 1:
    // most slots of other tags are passed over without reading their tag. Empty until a
    // tag must be found by its ID (16 MiB with a million tags that reports with their row
    // never need).
    mutable std::vector<std::uint64_t> m_index;
    // Set once a report's row did not give its tag: the rows no longer number the tags.
    bool m_rowsApart = false;
    std::uint64_t m_droppedByTag = 0;
    std::uint64_t m_droppedByMemory = 0;
};

}  // namespace veltora
