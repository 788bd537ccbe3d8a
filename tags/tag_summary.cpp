#include "tags/tag_summary.h"

#include <charconv>

namespace veltora {
namespace {

std::size_t DecimalLength(std::int64_t value) noexcept {
    // In unsigned arithmetic, where the magnitude of the lowest value fits.
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    return DecimalDigits(magnitude) + (value < 0 ? 1U : 0U);
}

}  // namespace

std::string SummaryText(std::int64_t found, const std::vector<ActiveTag>& active) {
    std::string text;
    WriteSummaryText(found, active, text);
    return text;
}

void WriteSummaryText(std::int64_t found, const std::vector<ActiveTag>& active, std::string& text) {
    // Each number has room for 24 characters; the line's own characters are 8.
    constexpr std::size_t kNumber = 24;
    // The heading's characters besides its two numbers.
    constexpr std::size_t kHeading =
        sizeof("Tags Found: \r\nActive Tags: \r\n--------------------\r\n") - 1;
    // The exact size is reserved: a text of a million tags is tens of megabytes, and
    // growing it by doubling would hold a copy and a half of it for a moment.
    std::size_t size =
        kHeading + DecimalLength(found) + DecimalLength(static_cast<std::int64_t>(active.size()));
    for (const ActiveTag& tag : active) {
        size +=
            DecimalLength(tag.tag) + DecimalLength(tag.strength) + DecimalLength(tag.average) + 8;
    }
    // The old text goes before the new is allocated, when it has not the room.
    if (text.capacity() < size) std::string().swap(text);
    text.clear();
    text.reserve(size);
    char number[kNumber];
    const auto append = [&text, &number](std::int64_t value) {
        const char* end = std::to_chars(number, number + kNumber, value).ptr;
        text.append(number, static_cast<std::size_t>(end - number));
    };
    text += "Tags Found: ";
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
        // By length: an append of an iterator range goes through the general replace.
        text.append(line, static_cast<std::size_t>(at - line));
    }
}

}  // namespace veltora
