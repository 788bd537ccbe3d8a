/*
 * Sizes are read and written in powers of 1024 with integer arithmetic throughout, so no
 * floating-point rounding enters either way. The two functions share no state and are not
 * inverses: formatted text contains a space, which the parser refuses.
 */
#include "capture/byte_size.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace veltora {

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
    std::uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // For an unsigned value from_chars takes neither a sign nor leading space, so "-1" and " 64M"
    // fail here, as does a number past 64 bits.
    if (ec != std::errc() || ptr == text.data() || value == 0) return std::nullopt;
    std::string_view unit(ptr, static_cast<std::size_t>(end - ptr));
    int shift = 0;
    if (!unit.empty()) {
        // The unit letter must follow the digits directly: "64 M" and a bare "64B" both end in the
        // default case.
        switch (std::toupper(static_cast<unsigned char>(unit.front()))) {
            case 'K':
                shift = 10;
                break;
            case 'M':
                shift = 20;
                break;
            case 'G':
                shift = 30;
                break;
            case 'T':
                shift = 40;
                break;
            default:
                return std::nullopt;
        }
        unit.remove_prefix(1);
        if (!unit.empty() && (unit.front() == 'i' || unit.front() == 'I')) {
            unit.remove_prefix(1);
            if (unit.empty()) return std::nullopt;  // "64Mi" is not a unit
        }
        if (!unit.empty() && (unit.front() == 'B' || unit.front() == 'b')) unit.remove_prefix(1);
        if (!unit.empty()) return std::nullopt;
    }
    // Checked before shifting, because bits pushed out at the top would vanish silently. With T
    // the largest number accepted is 16777215.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

std::string FormatByteSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    std::uint64_t whole = bytes >> 10;
    std::uint64_t scale = 1024;  // bytes in one of the unit
    while (whole >= 1024 && unit + 1 < 6) {
        whole >>= 10;
        scale <<= 10;
        ++unit;
    }
    // Decimals so that three figures show; hundredths of the unit, rounded down.
    std::uint64_t rest = bytes - whole * scale;
    // rest * 100 must fit in 64 bits; in EiB rest can come near 2^60, which takes three halvings.
    while (rest > std::numeric_limits<std::uint64_t>::max() / 100) {
        // Only in EiB: halving both keeps the quotient, give or take a rounding down.
        rest >>= 1;
        scale >>= 1;
    }
    // For 3482 bytes, whole is 3 and rest is 410, so 41000 / 1024 gives 40 and the text "3.40
    // KiB". Since rest is below scale, the result stays within 0 to 99.
    const std::uint64_t hundredths = rest * 100 / scale;
    std::string text = std::to_string(whole);
    if (whole < 10) {
        text += '.';
        text += static_cast<char>('0' + hundredths / 10);
        text += static_cast<char>('0' + hundredths % 10);
    } else if (whole < 100) {
        text += '.';
        text += static_cast<char>('0' + hundredths / 10);
    }
    return text + " " + kUnits[unit];
}

}  // namespace veltora
