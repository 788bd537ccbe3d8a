#pragma once
// The tag table: one row per tag heard since the port was opened, in the order the tags
// were first heard, with the ageing of quiet tags and the tag summary text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tags/packet_fields.h"
#include "tags/tag_summary.h"

namespace veltora {

// Samples kept in a row's strength history, and the longest the joined history may be.
inline constexpr int kHistorySamples = 10;
inline constexpr std::size_t kHistoryChars = 40;
// A tag is quiet once more than this many whole seconds have passed since it was heard.
inline constexpr std::int64_t kActiveSeconds = 3;
// The most rows a table holds. A line whose tag IDs are noise would otherwise add a row
// per distinct ID for ever; at 64 bytes a row plus the index this bounds the table at
// about 100 MB.
inline constexpr std::size_t kMaxTagRows = 1'000'000;
// What TagTable::RecordPacket returns for a packet that found no row.
inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// A row's strength history kept as numbers: the samples oldest first, their sum, and the
// length of the history's text. The first sample's exact text (" 3", "2.5", "1e1") is kept
// by the table only when it is not the plain decimal form of the sample; its numeric value
// is the sample either way, since a sample is read as its value rounded to the nearest
// whole number, halves to the even neighbour. Written only by TagTable; the text comes from
// TagTable::StrengthText.
class StrengthHistory {
public:
    // Samples in use, 1 to kHistorySamples (0 only in a default-made history).
    int Count() const noexcept { return static_cast<int>(m_bits & kCountMask); }
    std::int16_t Sample(int k) const noexcept { return m_samples[static_cast<std::size_t>(k)]; }
    std::int32_t Sum() const noexcept { return m_sum; }
    // Characters of the joined text, commas included; at most kHistoryChars.
    std::size_t Chars() const noexcept { return (m_bits >> kCharsShift) & kCharsMask; }
    // Set by the tag tick's quiet mark and cleared by the tag's next packet: the "-1" the
    // history then holds is the mark, not a reading.
    bool MarkedQuiet() const noexcept { return ((m_bits >> kQuietShift) & 1U) != 0; }
    // 0, or 1 + where the table keeps the first sample's exact text.
    std::uint32_t TextSlot() const noexcept { return m_bits >> kTextShift; }
    // The strength average: the sum divided by the count, rounded to the nearest whole
    // number, halves to the even neighbour. Needs Count() > 0.
    std::int32_t Average() const noexcept;

    // A history of the one sample `value` whose text is `chars` long.
    void Start(std::int16_t value, std::size_t chars) noexcept;
    // Adds `value` as the newest sample, `chars` being the length of its text (the comma
    // before it not counted). Needs Count() < kHistorySamples.
    void Push(std::int16_t value, std::size_t chars) noexcept;
    // Drops the oldest sample, whose text is `chars` long. Needs Count() > 1.
    void DropOldest(std::size_t chars) noexcept;
    void SetMarkedQuiet(bool quiet) noexcept;
    void SetTextSlot(std::uint32_t slot) noexcept;

    // Bits of m_bits: the count, the text's length, the quiet mark, then the text slot.
    static constexpr std::uint32_t kCountMask = 0xF;
    static constexpr unsigned kCharsShift = 4;
    static constexpr std::uint32_t kCharsMask = 0x3F;
    static constexpr unsigned kQuietShift = 10;
    static constexpr unsigned kTextShift = 11;
    // Text slots fit in the bits left: 21 bits, more than the rows a table may hold.
    static constexpr std::uint32_t kMaxTextSlot = (1U << (32 - kTextShift)) - 1;

private:
    std::array<std::int16_t, kHistorySamples> m_samples{};
    std::int32_t m_sum = 0;
    std::uint32_t m_bits = 0;
};
static_assert(kHistoryChars <= StrengthHistory::kCharsMask);
static_assert(kMaxTagRows < StrengthHistory::kMaxTextSlot);

struct TagRecord {
    std::int64_t TagID = 0;  // the lookup key; never changes once the row exists
    std::int64_t Frame = 0;  // frame number of the latest accepted packet
    // When the latest accepted packet was applied: whole seconds on a clock that never jumps.
    std::int64_t LastSeen = 0;
    // The strength history: up to ten samples, oldest first; joined with "," (its text, at
    // most 40 characters, from TagTable::StrengthText) it is "-1" once the tag has gone
    // quiet.
    StrengthHistory History;
    std::int16_t MaxStrength = 0;       // the current strength figure; -1 while quiet
    std::int16_t Flags = 0;             // from the tag's first accepted packet; never changes
    std::optional<std::int16_t> Alert;  // declared for the table's layout; never written
    std::optional<bool> Attacked;       // declared for the table's layout; never written
};
// One cache line a row, aligned to one: a packet for a known tag touches one index slot
// and one line.
static_assert(sizeof(TagRecord) == 64);

class TagTable {
public:
    // An empty table that holds at most `maxRows` rows (at most kMaxTagRows: a larger
    // figure is taken as kMaxTagRows).
    explicit TagTable(std::size_t maxRows = kMaxTagRows);

    // Applies one accepted packet heard at `nowSeconds` (monotonic, held to the second).
    // `packet.Strength` must be the value of `packet.Texts[2]` rounded to the nearest whole
    // number, halves to the even neighbour, as the receive tick gives it.
    // A tag without a row gets one, unless the table is full: the packet is then counted in
    // UnaddedPackets and changes nothing else. Otherwise its row is updated: MaxStrength
    // takes the received strength when the row was marked quiet, when frames were skipped
    // or when the received strength is lower, and stays as it is otherwise; LastSeen and
    // Frame take the new values; the history gains the row's MaxStrength as a sample.
    // Returns the packet's row (its place in Rows()), or kNoRow when the table was full.
    // Cannot fail: every value already fits its field.
    std::size_t RecordPacket(const PacketFields& packet, std::int64_t nowSeconds);

    // The tag tick at `nowSeconds`, which never falls below an earlier tick's. Marks every
    // row quiet whose tag was last heard more than three seconds ago (MaxStrength -1,
    // Strength "-1"), and returns the tag summary: the active rows and the Tags pane's text.
    // Returns nothing, and changes nothing, when the table has no rows.
    std::optional<TagSummary> CheckTags(std::int64_t nowSeconds);
    // The same tick, written over `summary` in place (its storage reused, its text made
    // again only when the tags found or the active rows differ from what it held). Returns
    // whether it differs, or nothing when the table has no rows: `summary` is then as it was.
    // Costs time in proportion to the rows heard in the last seconds, not to all rows.
    // Without `withText` the summary's text is left empty (and its storage freed): for a
    // face that shows no text, whose tick then neither writes nor holds it.
    std::optional<bool> CheckTags(std::int64_t nowSeconds, TagSummary& summary,
                                  bool withText = true);
    // The rows the last tag tick marked quiet, in row order (the tag tick's changes, for
    // those that follow the rows' state without walking every row).
    const std::vector<std::uint32_t>& WentQuiet() const noexcept { return m_wentQuiet; }

    std::size_t RecordCount() const noexcept { return m_rows.size(); }
    std::size_t MaxRows() const noexcept { return m_maxRows; }
    // Packets of new tags that arrived while the table was full: counted and logged by the
    // receive tick, but in no row.
    std::int64_t UnaddedPackets() const noexcept { return m_unadded; }
    const std::vector<TagRecord>& Rows() const noexcept { return m_rows; }
    // The row of `tagId`, or nullptr. Same answer as a scan from the first row.
    const TagRecord* Find(std::int64_t tagId) const;

    // The Strength text of `row`, one of this table's rows: its samples oldest first,
    // joined with ",", the first one exactly as it was received when it still is the
    // first. At most 40 characters.
    std::string StrengthText(const TagRecord& row) const;
    // The same text appended to `out`.
    void AppendStrengthText(const TagRecord& row, std::string& out) const;

private:
    // The exact text of a first sample that is not in plain decimal form.
    struct FirstText {
        std::uint8_t size = 0;
        std::array<char, kHistoryChars> chars{};
    };

    // The slot of `tagId` in m_index: the one holding its row, or the empty slot where it
    // belongs.
    std::size_t Slot(std::int64_t tagId) const noexcept;
    void GrowIndex();
    void AddRow(const PacketFields& packet, std::int64_t nowSeconds);
    // Drops the history's oldest sample, with its kept text if it has one.
    void DropOldestSample(StrengthHistory& history);
    void ReleaseText(StrengthHistory& history);

    std::size_t m_maxRows;
    std::int64_t m_unadded = 0;
    std::vector<TagRecord> m_rows;
    // TagID -> position in m_rows, open addressing with linear probing. A slot is 0 when
    // empty, else (hash bits << 32) | (row + 1): the hash bits settle most probes without
    // touching a row, and eight bytes a slot keep the index small enough to stay in cache
    // with 100,000 tags. At most half full. TagIDs are unique, so this finds what a scan
    // would.
    std::vector<std::uint64_t> m_index;
    // First-sample texts by slot (a row's TextSlot() - 1), and the slots free for reuse.
    std::vector<FirstText> m_texts;
    std::vector<std::uint32_t> m_freeTexts;
    // The rows not marked quiet, ascending: a tick visits these alone. A new row, the
    // largest yet, goes at the end; a marked row heard again waits in m_woken, merged in
    // at the next tick.
    std::vector<std::uint32_t> m_active;
    std::vector<std::uint32_t> m_woken;
    std::vector<std::uint32_t> m_wentQuiet;
};

}  // namespace veltora
