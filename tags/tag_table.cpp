#include "tag_table.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "number_text.h"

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

}  // namespace

const TagRecord* TagTable::Find(std::int64_t tagId) const {
    const auto it = m_index.find(tagId);
    return it == m_index.end() ? nullptr : &m_rows[it->second];
}

void TagTable::RecordPacket(const PacketFields& packet, std::int64_t nowSeconds) {
    const auto [it, added] = m_index.try_emplace(packet.TagID, m_rows.size());
    if (added) {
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

    TagRecord& row = m_rows[it->second];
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
        const std::string_view sample =
            std::string_view(history).substr(begin, comma == std::string::npos
                                                        ? std::string::npos
                                                        : comma - begin);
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
