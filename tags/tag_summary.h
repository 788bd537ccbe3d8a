#pragma once
// What a tag tick found: the tags found, the active tags in the table's order with their
// figures, and the Tags pane's text made from exactly those rows. Every outlet (the panes,
// the headless screen, MQTT) reads the rows or the text from here; nothing parses the text
// back.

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

// "Tags Found: N" CR LF "Active Tags: N" CR LF, twenty hyphens CR LF, then one
// "TagID (strength / average)" CR LF per active tag. Cannot fail.
std::string SummaryText(std::int64_t found, const std::vector<ActiveTag>& active);
// The same text written over `text`, whose storage is reused. Cannot fail.
void WriteSummaryText(std::int64_t found, const std::vector<ActiveTag>& active, std::string& text);

// The text of a tag tick's summary, or nothing when the tick had none.
inline std::optional<std::string> TextOf(const std::optional<TagSummary>& summary) {
    if (!summary) return std::nullopt;
    return summary->text;
}

}  // namespace veltora
