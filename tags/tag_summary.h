#pragma once
// What a tag tick found: the tags found, the active tags in the table's order with their
// figures, and the Tags pane's text made from exactly those rows. Every outlet (the panes,
// the headless screen, MQTT) reads the rows or the text from here; nothing parses the text
// back.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltora {

// One line of the Tags pane: "TagID (strength / average)".
struct ActiveTag {
    std::int64_t tag = 0;
    // 32 bits hold every strength and average (16-bit readings), and make a line 16 bytes:
    // the list of a full table is kept by the session and built anew at every tag tick.
    std::int32_t strength = 0;  // the row's MaxStrength
    std::int32_t average = 0;   // the average of its strength history
    bool operator==(const ActiveTag&) const = default;
};

struct TagSummary {
    std::int64_t found = 0;         // rows in the table
    std::vector<ActiveTag> active;  // heard in the last three seconds, in row order
    std::string text;               // SummaryText of the above
    bool operator==(const TagSummary&) const = default;
};

// Digits of `magnitude` in decimal, 1 for 0, without a loop: the texts of a full table are
// sized and measured line by line, three numbers a line. Cannot fail.
inline std::size_t DecimalDigits(std::uint64_t magnitude) noexcept {
    static constexpr std::array<std::uint64_t, 20> kPowers = {1ULL,
                                                              10ULL,
                                                              100ULL,
                                                              1000ULL,
                                                              10000ULL,
                                                              100000ULL,
                                                              1000000ULL,
                                                              10000000ULL,
                                                              100000000ULL,
                                                              1000000000ULL,
                                                              10000000000ULL,
                                                              100000000000ULL,
                                                              1000000000000ULL,
                                                              10000000000000ULL,
                                                              100000000000000ULL,
                                                              1000000000000000ULL,
                                                              10000000000000000ULL,
                                                              100000000000000000ULL,
                                                              1000000000000000000ULL,
                                                              10000000000000000000ULL};
    // Setting the lowest bit changes no count: an even number plus one is no power of ten.
    const std::uint64_t v = magnitude | 1U;
    // The bits' count times log10(2) is the digits' count, or one more.
    const auto guess = static_cast<std::size_t>(std::bit_width(v) * 1233) >> 12;
    return guess + (v >= kPowers[guess] ? 1U : 0U);
}

// "Tags Found: N" CR LF "Active Tags: N" CR LF, twenty hyphens CR LF, then one
// "TagID (strength / average)" CR LF per active tag. Cannot fail.
std::string SummaryText(std::int64_t found, const std::vector<ActiveTag>& active);
// The same text written over `text`, whose storage is reused. Cannot fail.
void WriteSummaryText(std::int64_t found, const std::vector<ActiveTag>& active, std::string& text);
// The characters of that text.
std::size_t SummaryTextSize(std::int64_t found, const std::vector<ActiveTag>& active) noexcept;
// The same text written to `out`, which has room for SummaryTextSize(found, active)
// characters; returns the end. For char and char16_t: the window's Tags pane writes its
// UTF-16 text from the rows, with no text of bytes beside it. Cannot fail.
template <typename Char>
Char* WriteSummaryChars(std::int64_t found, const std::vector<ActiveTag>& active,
                        Char* out) noexcept;

// The text of a tag tick's summary, or nothing when the tick had none.
inline std::optional<std::string> TextOf(const std::optional<TagSummary>& summary) {
    if (!summary) return std::nullopt;
    return summary->text;
}

}  // namespace veltora
