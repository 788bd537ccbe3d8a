#include "tags/tag_summary.h"

#include <charconv>

namespace veltora {

std::string SummaryText(std::int64_t found, const std::vector<ActiveTag>& active) {
    // Each number has room for 24 characters; the line's own characters are 8.
    constexpr std::size_t kNumber = 24;
    constexpr std::size_t kHeading = 64;
    std::string text;
    text.reserve(kHeading + active.size() * 24);
    char number[kNumber];
    const auto append = [&text, &number](std::int64_t value) {
        text.append(number, std::to_chars(number, number + kNumber, value).ptr);
    };
    text = "Tags Found: ";
    append(found);
    text += "\r\nActive Tags: ";
    append(static_cast<std::int64_t>(active.size()));
    text += "\r\n--------------------\r\n";
    for (const ActiveTag& tag : active) {
        char line[3 * kNumber + 8];
        char* at = std::to_chars(line, line + kNumber, tag.tag).ptr;
        *at++ = ' ';
        *at++ = '(';
        at = std::to_chars(at, at + kNumber, tag.strength).ptr;
        *at++ = ' ';
        *at++ = '/';
        *at++ = ' ';
        at = std::to_chars(at, at + kNumber, tag.average).ptr;
        *at++ = ')';
        *at++ = '\r';
        *at++ = '\n';
        text.append(line, at);
    }
    return text;
}

}  // namespace veltora
