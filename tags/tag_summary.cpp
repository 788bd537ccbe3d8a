#include "tags/tag_summary.h"

#include <charconv>
#include <string_view>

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

std::size_t SummaryTextSize(std::int64_t found, const std::vector<ActiveTag>& active) noexcept {
    // The heading's characters besides its two numbers, and a tag line's besides its three.
    constexpr std::size_t kHeading =
        sizeof("Tags Found: \r\nActive Tags: \r\n--------------------\r\n") - 1;
    constexpr std::size_t kLine = sizeof(" ( / )\r\n") - 1;
    std::size_t size =
        kHeading + DecimalLength(found) + DecimalLength(static_cast<std::int64_t>(active.size()));
    for (const ActiveTag& tag : active) {
        size += DecimalLength(tag.tag) + DecimalLength(tag.strength) + DecimalLength(tag.average) +
                kLine;
    }
    return size;
}

template <typename Char>
Char* WriteSummaryChars(std::int64_t found, const std::vector<ActiveTag>& active,
                        Char* out) noexcept {
    // Each number has room for 20 digits and a sign.
    constexpr std::size_t kNumber = 24;
    const auto number = [&out](std::int64_t value) {
        if constexpr (sizeof(Char) == 1) {
            out = std::to_chars(out, out + kNumber, value).ptr;
        } else {
            char digits[kNumber];
            const char* end = std::to_chars(digits, digits + kNumber, value).ptr;
            for (const char* c = digits; c != end; ++c) *out++ = static_cast<Char>(*c);
        }
    };
    const auto chars = [&out](std::string_view text) {
        for (const char c : text) *out++ = static_cast<Char>(c);
    };
    chars("Tags Found: ");
    number(found);
    chars("\r\nActive Tags: ");
    number(static_cast<std::int64_t>(active.size()));
    chars("\r\n--------------------\r\n");
    for (const ActiveTag& tag : active) {
        number(tag.tag);
        *out++ = static_cast<Char>(' ');
        *out++ = static_cast<Char>('(');
        number(tag.strength);
        *out++ = static_cast<Char>(' ');
        *out++ = static_cast<Char>('/');
        *out++ = static_cast<Char>(' ');
        number(tag.average);
        *out++ = static_cast<Char>(')');
        *out++ = static_cast<Char>('\r');
        *out++ = static_cast<Char>('\n');
    }
    return out;
}

template char* WriteSummaryChars(std::int64_t, const std::vector<ActiveTag>&, char*) noexcept;
template char16_t* WriteSummaryChars(std::int64_t, const std::vector<ActiveTag>&,
                                     char16_t*) noexcept;

void WriteSummaryText(std::int64_t found, const std::vector<ActiveTag>& active, std::string& text) {
    // The exact size is made at once: a text of a million tags is tens of megabytes, and
    // growing it by doubling would hold a copy and a half of it for a moment. The old text
    // goes before the new is allocated, when it has not the room.
    const std::size_t size = SummaryTextSize(found, active);
    if (text.capacity() < size) std::string().swap(text);
    text.resize(size);
    WriteSummaryChars(found, active, text.data());
}

}  // namespace veltora
