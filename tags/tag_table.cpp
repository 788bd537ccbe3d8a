#include "tags/tag_table.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "tags/number_text.h"

namespace veltora {
namespace {

void AppendDecimal(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string Decimal(std::int64_t value) {
    std::string s;
    AppendDecimal(s, value);
    return s;
}

void DropOldestSample(std::string& history) {
    const auto comma = history.find(',');
    history.erase(0, comma == std::string::npos ? history.size() : comma + 1);
}

// Mixes all 64 bits of a TagID (tag numbers are often consecutive or share low bits).
std::uint64_t Hash(std::int64_t tagId) noexcept {
    auto x = static_cast<std::uint64_t>(tagId);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr std::uint64_t kRowMask = 0xffffffffULL;
constexpr std::size_t kFirstIndexSize = 16;

}  // namespace

std::size_t TagTable::Slot(std::int64_t tagId) const noexcept {
    const std::uint64_t hash = Hash(tagId);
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
            (Hash(m_rows[row].TagID) & ~kRowMask) | static_cast<std::uint64_t>(row + 1);
    }
}

const TagRecord* TagTable::Find(std::int64_t tagId) const {
    if (m_index.empty()) return nullptr;
    const std::uint64_t entry = m_index[Slot(tagId)];
    return entry == 0 ? nullptr : &m_rows[(entry & kRowMask) - 1];
}

void TagTable::RecordPacket(const PacketFields& packet, std::int64_t nowSeconds) {
    // Rows are counted in 32 bits in the index: far more tags than memory could hold.
    if ((m_rows.size() + 1) * 2 > m_index.size()) GrowIndex();
    const std::size_t slot = Slot(packet.TagID);
    if (m_index[slot] == 0) {
        m_index[slot] =
            (Hash(packet.TagID) & ~kRowMask) | static_cast<std::uint64_t>(m_rows.size() + 1);
        TagRecord& row = m_rows.emplace_back();
        row.TagID = packet.TagID;
        row.Frame = packet.Frame;
        row.LastSeen = nowSeconds;
        row.MaxStrength = packet.Strength;
        row.Flags = packet.Flags;
        // The first sample is the strength exactly as received, unless it cannot fit.
        row.Strength = packet.Texts[2].size() <= kHistoryChars ? std::string(packet.Texts[2])
                                                               : Decimal(packet.Strength);
        return;
    }

    TagRecord& row = m_rows[(m_index[slot] & kRowMask) - 1];
    // Frame + 1 < received, written so that it cannot overflow: received - 1 is safe once
    // received is above the stored frame.
    const bool framesSkipped = row.Frame < packet.Frame && row.Frame < packet.Frame - 1;
    if (row.MaxStrength > packet.Strength || framesSkipped) row.MaxStrength = packet.Strength;
    row.LastSeen = nowSeconds;
    row.Frame = packet.Frame;

    const auto samples = 1 + std::count(row.Strength.begin(), row.Strength.end(), ',');
    if (samples >= kHistorySamples) DropOldestSample(row.Strength);
    row.Strength.push_back(',');
    AppendDecimal(row.Strength, row.MaxStrength);
    // Too long only after a long first sample; the newest sample always fits.
    while (row.Strength.size() > kHistoryChars) DropOldestSample(row.Strength);
}

std::int32_t StrengthAverage(const std::string& history) {
    std::int64_t sum = 0;
    std::int64_t count = 0;
    std::size_t begin = 0;
    while (true) {
        const auto comma = history.find(',', begin);
        const std::string_view sample = std::string_view(history).substr(
            begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const ParsedNumber n = ParseNumber(sample);
        // Samples are at most 40 characters of an in-range strength, so this stays small.
        if (n.status == NumberStatus::Ok && n.whole < (std::uint64_t{1} << 40)) {
            sum = AddRounded(sum, n);
        }
        ++count;
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return static_cast<std::int32_t>(DivideRounded(sum, count));
}

std::optional<std::string> TagTable::CheckTags(std::int64_t nowSeconds) {
    if (m_rows.empty()) return std::nullopt;
    std::int64_t active = 0;
    std::string list;
    for (TagRecord& row : m_rows) {
        if (nowSeconds - row.LastSeen > kActiveSeconds) {
            row.MaxStrength = -1;
            row.Strength = "-1";
            continue;
        }
        ++active;
        AppendDecimal(list, row.TagID);
        list += " (";
        AppendDecimal(list, row.MaxStrength);
        list += " / ";
        AppendDecimal(list, StrengthAverage(row.Strength));
        list += ")\r\n";
    }
    std::string text = "Tags Found: ";
    AppendDecimal(text, static_cast<std::int64_t>(m_rows.size()));
    text += "\r\nActive Tags: ";
    AppendDecimal(text, active);
    text += "\r\n--------------------\r\n";
    text += list;
    return text;
}

}  // namespace veltora
