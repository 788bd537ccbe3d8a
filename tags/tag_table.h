#pragma once
// The tag table: one row per tag heard since the port was opened, in the order the tags
// were first heard, with the ageing of quiet tags and the tag summary text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tags/packet_fields.h"

namespace veltora {

// Samples kept in a row's strength history, and the longest the joined history may be.
inline constexpr int kHistorySamples = 10;
inline constexpr std::size_t kHistoryChars = 40;
// A tag is quiet once more than this many whole seconds have passed since it was heard.
inline constexpr std::int64_t kActiveSeconds = 3;

struct TagRecord {
    std::int64_t TagID = 0;  // the lookup key; never changes once the row exists
    std::int64_t Frame = 0;  // frame number of the latest accepted packet
    // When the latest accepted packet was applied: whole seconds on a clock that never jumps.
    std::int64_t LastSeen = 0;
    // The strength history: up to ten samples, oldest first, joined with ",", at most 40
    // characters. "-1" once the tag has gone quiet.
    std::string Strength;
    std::int16_t MaxStrength = 0;       // the current strength figure; -1 while quiet
    std::int16_t Flags = 0;             // from the tag's first accepted packet; never changes
    std::optional<std::int16_t> Alert;  // declared for the table's layout; never written
    std::optional<bool> Attacked;       // declared for the table's layout; never written
};

class TagTable {
public:
    // Applies one accepted packet heard at `nowSeconds` (monotonic, held to the second).
    // A tag without a row gets one; otherwise its row is updated: MaxStrength drops to a
    // lower received strength, or takes the received strength when frames were skipped;
    // LastSeen and Frame take the new values; the history gains the row's MaxStrength as a
    // sample. Cannot fail: every value already fits its field.
    void RecordPacket(const PacketFields& packet, std::int64_t nowSeconds);

    // The tag tick at `nowSeconds`. Marks every row quiet whose tag was last heard more
    // than three seconds ago (MaxStrength -1, Strength "-1"), and returns the tag summary
    // text. Returns nothing, and changes nothing, when the table has no rows.
    std::optional<std::string> CheckTags(std::int64_t nowSeconds);

    std::size_t RecordCount() const noexcept { return m_rows.size(); }
    const std::vector<TagRecord>& Rows() const noexcept { return m_rows; }
    // The row of `tagId`, or nullptr. Same answer as a scan from the first row.
    const TagRecord* Find(std::int64_t tagId) const;

private:
    // The slot of `tagId` in m_index: the one holding its row, or the empty slot where it
    // belongs.
    std::size_t Slot(std::int64_t tagId) const noexcept;
    void GrowIndex();

    std::vector<TagRecord> m_rows;
    // TagID -> position in m_rows, open addressing with linear probing. A slot is 0 when
    // empty, else (hash bits << 32) | (row + 1): the hash bits settle most probes without
    // touching a row, and eight bytes a slot keep the index small enough to stay in cache
    // with 100,000 tags. At most half full. TagIDs are unique, so this finds what a scan
    // would.
    std::vector<std::uint64_t> m_index;
};

// The strength average of one history text: the samples read as numbers, summed with
// the running sum rounded after each addition, then divided by their count; both roundings
// go to the nearest whole number, halves to the even neighbour. A sample that is not
// numeric (never written by RecordPacket) counts as 0.
std::int32_t StrengthAverage(const std::string& history);

}  // namespace veltora
