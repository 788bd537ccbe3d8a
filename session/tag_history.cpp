#include "session/tag_history.h"

#include <algorithm>
#include <limits>

#include "tags/strength_value.h"
#include "tags/tag_index.h"
#include "tags/tag_row.h"

namespace veltora {
namespace {

// A deque's pointer to each block of slots, shared out over the slots of a 512-byte block.
constexpr std::size_t kBlockBytes = 512;
constexpr std::size_t kSlack = 2 * kBlockBytes;  // a partly used block at each end

constexpr std::size_t kFirstIndexSize = 16;
constexpr std::uint64_t kPlaceMask = 0xffffffffULL;

}  // namespace

std::size_t TagHistory::SampleBytes() noexcept {
    return sizeof(Slot);
}

std::size_t TagHistory::TagBytes() noexcept {
    return sizeof(Tag);
}

std::size_t TagHistory::ExtraTagBytes() noexcept {
    return sizeof(Extra);
}

TagHistory::TagHistory(HistoryLimits limits)
    : m_limits(limits),
      m_maxSlots(
          limits.memoryBytes > kSlack
              ? (limits.memoryBytes - kSlack) /
                    (sizeof(Slot) + (sizeof(void*) * sizeof(Slot) + kBlockBytes - 1) / kBlockBytes)
              : 0) {
    // Within the bits a slot's link to the next of its tag has, and the tag numbers within
    // those its tag field has.
    m_maxSlots = std::clamp<std::size_t>(m_maxSlots, 1, kMaxRingSlots);
    m_limits.maxTags = std::min(m_limits.maxTags, kMaxTagRows);
    static_assert(kMaxTagRows < (std::size_t{1} << 20));
    static_assert(sizeof(Slot) == 40);
    static_assert(sizeof(Tag) == 56);
    static_assert(sizeof(Extra) == 96);
}

std::size_t TagHistory::RingBytes() const noexcept {
    const std::size_t slotsPerBlock = std::max<std::size_t>(kBlockBytes / sizeof(Slot), 1);
    const std::size_t blocks = (m_slots.size() + slotsPerBlock - 1) / slotsPerBlock;
    return m_slots.size() * sizeof(Slot) + blocks * sizeof(void*);
}

std::size_t TagHistory::IndexSlot(std::int64_t tagId) const noexcept {
    const std::uint64_t hash = TagIdHash(tagId);
    const std::uint64_t high = hash & ~kPlaceMask;
    const std::size_t mask = m_index.size() - 1;
    for (auto slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = m_index[slot];
        if (entry == 0) return slot;
        if ((entry & ~kPlaceMask) == high && m_tags[(entry & kPlaceMask) - 1].tagId == tagId) {
            return slot;
        }
    }
}

std::uint64_t TagHistory::IndexEntry(std::int64_t tagId, std::size_t tag) noexcept {
    return (TagIdHash(tagId) & ~kPlaceMask) | static_cast<std::uint64_t>(tag + 1);
}

void TagHistory::GrowIndex() const {
    // Built at last for tags already known, it starts at their size.
    std::size_t size = std::max(kFirstIndexSize, m_index.size() * 2);
    while (size < (m_tags.size() + 1) * 2) size *= 2;
    std::vector<std::uint64_t>(size, 0).swap(m_index);
    for (std::size_t tag = 0; tag < m_tags.size(); ++tag) {
        const std::int64_t tagId = m_tags[tag].tagId;
        m_index[IndexSlot(tagId)] = IndexEntry(tagId, tag);
    }
}

std::optional<std::size_t> TagHistory::IndexOf(std::int64_t tagId) const {
    if (m_index.empty()) GrowIndex();
    const std::uint64_t entry = m_index[IndexSlot(tagId)];
    if (entry == 0) return std::nullopt;
    return static_cast<std::size_t>((entry & kPlaceMask) - 1);
}

void TagHistory::AddTag(const PacketFields& packet) {
    if (!m_index.empty()) {
        if ((m_tags.size() + 1) * 2 > m_index.size()) GrowIndex();
        m_index[IndexSlot(packet.TagID)] = IndexEntry(packet.TagID, m_tags.size());
    }
    MakeRoomForOne(m_tags, std::min(m_limits.maxTags, kMaxTagRows));
    Tag tag;
    tag.tagId = packet.TagID;
    m_tags.push_back(tag);
}

TagHistory::Extra TagHistory::HeardOnce(const Tag& t) noexcept {
    Extra x;
    x.firstWallMs = t.lastWallMs;
    x.reports = 1;
    x.timesQuiet = (t.bits & kQuietOnce) != 0 ? 1 : 0;
    x.strengthMin = t.firstStrength;
    x.strengthMax = t.firstStrength;
    x.strengthSum = t.firstStrength;
    x.count = (t.bits & kSampleKept) != 0 ? 1 : 0;
    x.recent[0] = t.firstRecent;
    x.recentCount = 1;
    return x;
}

TagStats TagHistory::Stats(std::size_t tag) const {
    const Tag& t = m_tags[tag];
    TagStats stats;
    stats.tagId = t.tagId;
    stats.lastWallMs = t.lastWallMs;
    stats.lastMonoMs = t.lastMonoMs;
    stats.lastOrder = t.lastOrder;
    stats.lastFrame = t.lastFrame;
    stats.quiet = (t.bits & kQuiet) != 0;
    const Extra x = t.extra == 0 ? HeardOnce(t) : m_extra[t.extra - 1];
    stats.firstWallMs = x.firstWallMs;
    stats.reports = x.reports;
    stats.framesSkipped = x.framesSkipped;
    stats.timesQuiet = x.timesQuiet;
    stats.longestSilenceMs = x.longestSilenceMs;
    stats.strengthMin = x.strengthMin;
    stats.strengthMax = x.strengthMax;
    stats.strengthSum = x.strengthSum;
    stats.recent = x.recent;
    stats.recentCount = x.recentCount;
    return stats;
}

TagHistory::Extra& TagHistory::ExtraOf(Tag& t) {
    if (t.extra != 0) return m_extra[t.extra - 1];
    MakeRoomForOne(m_extra, std::min(m_limits.maxTags, kMaxTagRows));
    m_extra.push_back(HeardOnce(t));
    t.extra = static_cast<std::uint32_t>(m_extra.size());
    t.bits &= kQuiet;
    return m_extra.back();
}

void TagHistory::SetLinks(Tag& t, std::uint32_t headBack, std::uint32_t count) noexcept {
    if (t.extra != 0) {
        Extra& x = m_extra[t.extra - 1];
        x.headBack = headBack;
        x.count = count;
    } else if (count != 0) {
        t.bits |= kSampleKept;
    } else {
        t.bits &= static_cast<std::uint8_t>(~kSampleKept);
    }
}

void TagHistory::Record(const PacketFields& packet, const ClockReading& reading) {
    // Its tags are added in an order of their own, not the rows'.
    m_rowsApart = true;
    DropOlderThan(reading.monotonicMs);
    if (const std::optional<std::size_t> found = IndexOf(packet.TagID)) {
        Apply(packet, reading, static_cast<std::uint32_t>(*found), false);
        return;
    }
    if (m_tags.size() >= m_limits.maxTags) return;
    AddTag(packet);
    Apply(packet, reading, static_cast<std::uint32_t>(m_tags.size() - 1), true);
}

void TagHistory::Record(const PacketFields& packet, const ClockReading& reading, std::size_t row) {
    if (row < m_tags.size() && m_tags[row].tagId == packet.TagID) {
        DropOlderThan(reading.monotonicMs);
        Apply(packet, reading, static_cast<std::uint32_t>(row), false);
        return;
    }
    // While rows and tags are numbered alike, every tag known is in one of the rows before
    // m_tags.size(): a row at or past it holds a tag not known here.
    if (!m_rowsApart && row >= m_tags.size()) {
        if (m_tags.size() >= m_limits.maxTags) return;
        if (row == m_tags.size()) {
            DropOlderThan(reading.monotonicMs);
            AddTag(packet);
            Apply(packet, reading, static_cast<std::uint32_t>(row), true);
            return;
        }
    }
    Record(packet, reading);
}

void TagHistory::Apply(const PacketFields& packet, const ClockReading& reading, std::uint32_t index,
                       bool added) {
    Tag& tag = m_tags[index];
    // Its exact value; a packet made without its texts (none the intake hands on) keeps the
    // converted figure.
    const double strength = ReadStrength(packet.Texts[2], packet.Strength);
    if (added) {
        tag.firstStrength = strength;
        tag.firstRecent = packet.Strength;
    } else {
        Extra& x = ExtraOf(tag);
        if (packet.Frame > tag.lastFrame) {
            // Unsigned: the difference of two 64-bit frame numbers can exceed the signed
            // range.
            const std::uint64_t gap = static_cast<std::uint64_t>(packet.Frame) -
                                      static_cast<std::uint64_t>(tag.lastFrame) - 1;
            const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - x.framesSkipped;
            x.framesSkipped += std::min(gap, room);
        }
        x.strengthMin = std::min(x.strengthMin, strength);
        x.strengthMax = std::max(x.strengthMax, strength);
        x.strengthSum += strength;
        x.longestSilenceMs = std::max(x.longestSilenceMs, reading.monotonicMs - tag.lastMonoMs);
        if (x.reports < std::numeric_limits<std::uint64_t>::max()) ++x.reports;
        if (x.recentCount < kRecentSamples) {
            x.recent[x.recentCount++] = packet.Strength;
        } else {
            std::rotate(x.recent.begin(), x.recent.begin() + 1, x.recent.end());
            x.recent.back() = packet.Strength;
        }
    }
    tag.lastFrame = packet.Frame;
    tag.lastWallMs = reading.wallMs;
    tag.lastMonoMs = reading.monotonicMs;
    tag.bits &= static_cast<std::uint8_t>(~kQuiet);

    // Every report recorded takes the next sequence number: the report's place among all
    // accepted is one more.
    const std::uint64_t seq = m_frontSeq + m_slots.size();
    m_slots.push_back(Slot{reading.wallMs, reading.monotonicMs, strength, packet.Frame,
                           Slot::Pack(index, packet.Flags)});
    std::uint32_t count = Count(tag);
    std::uint32_t headBack = 0;
    if (count != 0) {
        // Never a tag heard once: its second report has given it an Extra above.
        const auto gap = static_cast<std::uint32_t>(seq - TailSeq(tag));
        At(TailSeq(tag)).SetNextGap(gap);
        headBack = HeadBack(tag) + gap;
    }
    tag.lastOrder = seq + 1;
    ++count;
    ++m_live;

    if (count > m_limits.samplesPerTag) {
        Slot& oldest = At(tag.lastOrder - 1 - headBack);
        oldest.Drop();
        headBack -= oldest.NextGap();
        --count;
        --m_live;
        ++m_droppedByTag;
    }
    SetLinks(tag, headBack, count);
    while (m_slots.size() > m_maxSlots) {
        if (m_slots.front().Live()) ++m_droppedByMemory;
        PopFront();
    }
    // Slots dropped by the per-tag limit are freed as soon as they are the oldest.
    while (!m_slots.empty() && !m_slots.front().Live()) PopFront();
}

void TagHistory::PopFront() {
    const Slot& front = m_slots.front();
    if (front.Live()) {
        Tag& tag = m_tags[front.Tag()];
        SetLinks(tag, HeadBack(tag) - front.NextGap(), Count(tag) - 1);
        --m_live;
    }
    m_slots.pop_front();
    ++m_frontSeq;
}

void TagHistory::DropOlderThan(std::int64_t nowMonoMs) {
    while (!m_slots.empty() &&
           (!m_slots.front().Live() || nowMonoMs - m_slots.front().monoMs > m_limits.maxAgeMs)) {
        PopFront();
    }
}

void TagHistory::NoteTagTick(const TagTable& table, std::int64_t nowMonoMs) {
    DropOlderThan(nowMonoMs);
    // Only a row the tick marked can have gone quiet: every other row's tag was set active
    // by its own report (Record), or kept the state it had.
    const std::vector<TagRecord>& rows = table.Rows();
    for (const std::uint32_t i : table.WentQuiet()) {
        const auto [tagId, quiet] = ReadTagState(rows[i]);
        // Rows and tags are added by the same reports, so they share their numbering.
        std::size_t index = i;
        if (!m_rowsApart && index >= m_tags.size()) continue;  // a row passed over here
        if (index >= m_tags.size() || m_tags[index].tagId != tagId) {
            const std::optional<std::size_t> found = IndexOf(tagId);
            if (!found) continue;
            index = *found;
        }
        Tag& tag = m_tags[index];
        if (quiet && (tag.bits & kQuiet) == 0) {
            if (tag.extra == 0 && (tag.bits & kQuietOnce) == 0) {
                tag.bits |= kQuietOnce;
            } else {
                ++ExtraOf(tag).timesQuiet;
            }
        }
        if (quiet) {
            tag.bits |= kQuiet;
        } else {
            tag.bits &= static_cast<std::uint8_t>(~kQuiet);
        }
    }
}

}  // namespace veltora
