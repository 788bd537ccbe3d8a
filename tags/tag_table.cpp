#include "tags/tag_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "tags/number_text.h"
#include "tags/tag_index.h"

namespace veltora {
namespace {

void AppendDecimal(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Characters of the decimal text of a sample.
std::size_t DecimalChars(std::int16_t value) noexcept {
    const int v = value;
    const std::size_t sign = v < 0 ? 1U : 0U;
    const int m = v < 0 ? -v : v;
    const std::size_t digits = m >= 10000 ? 5U : m >= 1000 ? 4U : m >= 100 ? 3U : m >= 10 ? 2U : 1U;
    return sign + digits;
}

constexpr std::uint64_t kRowMask = 0xffffffffULL;
constexpr std::size_t kFirstIndexSize = 16;

}  // namespace

std::int32_t StrengthHistory::Average() const noexcept {
    return static_cast<std::int32_t>(DivideRounded(m_sum, Count()));
}

void StrengthHistory::Start(std::int16_t value, std::size_t chars) noexcept {
    m_samples[0] = value;
    m_sum = value;
    m_bits = 1U | static_cast<std::uint32_t>(chars) << kCharsShift;
}

void StrengthHistory::Push(std::int16_t value, std::size_t chars) noexcept {
    const int count = Count();
    m_samples[static_cast<std::size_t>(count)] = value;
    m_sum += value;
    const auto newChars = static_cast<std::uint32_t>(Chars() + 1 + chars);
    m_bits = (m_bits & ~(kCountMask | kCharsMask << kCharsShift)) |
             static_cast<std::uint32_t>(count + 1) | newChars << kCharsShift;
}

void StrengthHistory::DropOldest(std::size_t chars) noexcept {
    const int count = Count();
    m_sum -= m_samples[0];
    std::copy(m_samples.begin() + 1, m_samples.begin() + count, m_samples.begin());
    const auto newChars = static_cast<std::uint32_t>(Chars() - chars - 1);
    m_bits = (m_bits & ~(kCountMask | kCharsMask << kCharsShift)) |
             static_cast<std::uint32_t>(count - 1) | newChars << kCharsShift;
}

void StrengthHistory::SetMarkedQuiet(bool quiet) noexcept {
    m_bits = (m_bits & ~(1U << kQuietShift)) | static_cast<std::uint32_t>(quiet) << kQuietShift;
}

void StrengthHistory::SetTextSlot(std::uint32_t slot) noexcept {
    m_bits = (m_bits & ((1U << kTextShift) - 1)) | slot << kTextShift;
}

TagTable::TagTable(std::size_t maxRows) : m_maxRows(std::min(maxRows, kMaxTagRows)) {}

std::size_t TagTable::Slot(std::int64_t tagId) const noexcept {
    const std::uint64_t hash = TagIdHash(tagId);
    const std::uint64_t tag = hash & ~kRowMask;
    const std::size_t mask = m_index.size() - 1;
    for (auto slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = m_index[slot];
        if (entry == 0) return slot;
        if ((entry & ~kRowMask) == tag && m_rows[(entry & kRowMask) - 1].TagID == tagId) {
            return slot;
        }
    }
}

void TagTable::GrowIndex() {
    std::vector<std::uint64_t> old(std::max(kFirstIndexSize, m_index.size() * 2), 0);
    old.swap(m_index);
    for (std::size_t row = 0; row < m_rows.size(); ++row) {
        m_index[Slot(m_rows[row].TagID)] =
            (TagIdHash(m_rows[row].TagID) & ~kRowMask) | static_cast<std::uint64_t>(row + 1);
    }
}

const TagRecord* TagTable::Find(std::int64_t tagId) const {
    if (m_index.empty()) return nullptr;
    const std::uint64_t entry = m_index[Slot(tagId)];
    return entry == 0 ? nullptr : &m_rows[(entry & kRowMask) - 1];
}

void TagTable::AddRow(const PacketFields& packet, std::int64_t nowSeconds) {
    MakeRoomForOne(m_rows, m_maxRows);
    MakeRoomForOne(m_active, m_maxRows);
    m_active.push_back(static_cast<std::uint32_t>(m_rows.size()));
    TagRecord& row = m_rows.emplace_back();
    row.TagID = packet.TagID;
    row.Frame = packet.Frame;
    row.LastSeen = nowSeconds;
    row.MaxStrength = packet.Strength;
    row.Flags = packet.Flags;

    // The first sample is the strength exactly as received, unless it cannot fit; its text
    // is kept only when the sample's decimal form would not give it back.
    const std::string_view text = packet.Texts[2];
    char plain[8];
    const auto plainEnd = std::to_chars(plain, plain + sizeof plain, packet.Strength).ptr;
    const std::string_view decimal(plain, static_cast<std::size_t>(plainEnd - plain));
    if (text.size() > kHistoryChars || text == decimal) {
        row.History.Start(packet.Strength, decimal.size());
        return;
    }
    row.History.Start(packet.Strength, text.size());
    std::uint32_t slot = 0;
    if (!m_freeTexts.empty()) {
        slot = m_freeTexts.back();
        m_freeTexts.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(m_texts.size());
        MakeRoomForOne(m_texts, m_maxRows);  // at most one kept text a row
        m_texts.emplace_back();
    }
    FirstText& kept = m_texts[slot];
    kept.size = static_cast<std::uint8_t>(text.size());
    std::memcpy(kept.chars.data(), text.data(), text.size());
    row.History.SetTextSlot(slot + 1);
}

void TagTable::ReleaseText(StrengthHistory& history) {
    if (const std::uint32_t slot = history.TextSlot(); slot != 0) {
        m_freeTexts.push_back(slot - 1);
        history.SetTextSlot(0);
    }
}

void TagTable::DropOldestSample(StrengthHistory& history) {
    const std::uint32_t slot = history.TextSlot();
    history.DropOldest(slot != 0 ? m_texts[slot - 1].size : DecimalChars(history.Sample(0)));
    ReleaseText(history);
}

std::size_t TagTable::RecordPacket(const PacketFields& packet, std::int64_t nowSeconds) {
    if (m_index.empty()) GrowIndex();
    std::size_t slot = Slot(packet.TagID);
    if (m_index[slot] == 0) {
        if (m_rows.size() >= m_maxRows) {
            ++m_unadded;
            return kNoRow;
        }
        // Rows are counted in 32 bits in the index: far more than the cap.
        if ((m_rows.size() + 1) * 2 > m_index.size()) {
            GrowIndex();
            slot = Slot(packet.TagID);
        }
        m_index[slot] =
            (TagIdHash(packet.TagID) & ~kRowMask) | static_cast<std::uint64_t>(m_rows.size() + 1);
        AddRow(packet, nowSeconds);
        return m_rows.size() - 1;
    }

    const std::size_t rowIndex = (m_index[slot] & kRowMask) - 1;
    TagRecord& row = m_rows[rowIndex];
    StrengthHistory& history = row.History;
    // Frame + 1 < received, written so that it cannot overflow: received - 1 is safe once
    // received is above the stored frame.
    const bool framesSkipped = row.Frame < packet.Frame && row.Frame < packet.Frame - 1;
    // The -1 of a quiet mark is no reading to keep: the tag's first packet after it sets
    // the figure afresh. A -1 the reader sent itself follows the rule like any strength.
    if (history.MarkedQuiet() || row.MaxStrength > packet.Strength || framesSkipped) {
        row.MaxStrength = packet.Strength;
    }
    if (history.MarkedQuiet()) m_woken.push_back(static_cast<std::uint32_t>(rowIndex));
    history.SetMarkedQuiet(false);
    row.LastSeen = nowSeconds;
    row.Frame = packet.Frame;

    if (history.Count() >= kHistorySamples) DropOldestSample(history);
    history.Push(row.MaxStrength, DecimalChars(row.MaxStrength));
    // Ten samples of up to six characters can exceed 40 characters, and so can a long
    // first sample: the oldest go until the text fits. The newest alone always fits.
    while (history.Chars() > kHistoryChars) DropOldestSample(history);
    return rowIndex;
}

void TagTable::AppendStrengthText(const TagRecord& row, std::string& out) const {
    const StrengthHistory& history = row.History;
    for (int k = 0; k < history.Count(); ++k) {
        if (k > 0) out.push_back(',');
        if (k == 0 && history.TextSlot() != 0) {
            const FirstText& kept = m_texts[history.TextSlot() - 1];
            out.append(kept.chars.data(), kept.size);
        } else {
            AppendDecimal(out, history.Sample(k));
        }
    }
}

std::string TagTable::StrengthText(const TagRecord& row) const {
    std::string text;
    AppendStrengthText(row, text);
    return text;
}

std::optional<TagSummary> TagTable::CheckTags(std::int64_t nowSeconds) {
    TagSummary summary;
    if (!CheckTags(nowSeconds, summary)) return std::nullopt;
    return summary;
}

std::optional<bool> TagTable::CheckTags(std::int64_t nowSeconds, TagSummary& summary,
                                        bool withText) {
    if (m_rows.empty()) return std::nullopt;
    m_wentQuiet.clear();
    if (!m_woken.empty()) {
        std::sort(m_woken.begin(), m_woken.end());
        const auto middle = static_cast<std::ptrdiff_t>(m_active.size());
        m_active.insert(m_active.end(), m_woken.begin(), m_woken.end());
        std::inplace_merge(m_active.begin(), m_active.begin() + middle, m_active.end());
        m_woken.clear();
    }
    const auto found = static_cast<std::int64_t>(m_rows.size());
    bool changed = summary.found != found;
    summary.found = found;
    // The list is written over the last one, so that what differs is seen on the way and
    // no second list is held; the rows still active are moved up over those gone quiet.
    std::vector<ActiveTag>& active = summary.active;
    // At most the rows active now are listed: room for them at once, rather than a list
    // of a million doubling, with a copy of half of it beside it; and for a table's worth
    // once they are many, so that a list growing from tick to tick is not copied either
    // (at the peak, the last list and its copy were 31 MB of a full table's).
    const std::size_t listedBefore = active.size();
    MakeRoomFor(active, m_active.size(), m_maxRows);
    std::size_t listed = 0;
    std::size_t kept = 0;
    for (const std::uint32_t index : m_active) {
        TagRecord& row = m_rows[index];
        if (nowSeconds - row.LastSeen > kActiveSeconds) {
            row.MaxStrength = -1;
            ReleaseText(row.History);
            row.History.Start(-1, 2);
            row.History.SetMarkedQuiet(true);
            m_wentQuiet.push_back(index);
            continue;
        }
        m_active[kept++] = index;
        const ActiveTag tag{row.TagID, row.MaxStrength, row.History.Average()};
        if (listed < active.size()) {
            if (!changed && active[listed] != tag) changed = true;
            active[listed] = tag;
        } else {
            changed = true;
            active.push_back(tag);
        }
        ++listed;
    }
    m_active.resize(kept);
    if (listed != active.size()) {
        changed = true;
        active.resize(listed);
    }
    if (changed) {
        // A list that shrank a long way gives its memory back (one that grew keeps the
        // room made for it).
        if (active.size() < listedBefore && active.size() < active.capacity() / 4) {
            active.shrink_to_fit();
        }
        if (withText) {
            WriteSummaryText(summary.found, active, summary.text);
            if (summary.text.size() < summary.text.capacity() / 4) summary.text.shrink_to_fit();
        } else {
            std::string().swap(summary.text);
        }
    }
    return changed;
}

}  // namespace veltora
