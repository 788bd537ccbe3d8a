/*
 * Reduces a field's decimal text to a sign, a 64-bit whole part and how its fraction compares with
 * one half, then rounds from those. ParseNumber checks the grammar in one scan, then picks digits
 * by position, so no power of ten is ever computed. RoundToRange and AddRounded take its result,
 * but only RoundToRange checks the status. DivideRounded works on plain integers and shares just
 * the half-to-even rule.
 */
#include "tags/number_text.h"

#include <algorithm>
#include <limits>

namespace veltora {
namespace {

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
// Exponents are clamped here: anything beyond moves every digit out of range anyway.
constexpr std::int64_t kExponentClamp = std::int64_t{1} << 40;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

ParsedNumber ParseNumber(std::string_view text) noexcept {
    ParsedNumber out;
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return out;
    // At least one character is left after trimming, so reading text[0] below is in bounds.
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);

    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') {
        out.negative = text[i] == '-';
        ++i;
    }
    // Mantissa: the digits with the point left out, addressed through DigitAt.
    const std::size_t mantissaBegin = i;
    std::size_t pointAt = std::string_view::npos;  // offset of "." inside the mantissa
    std::size_t digitCount = 0;
    for (; i < text.size(); ++i) {
        if (IsDigit(text[i])) {
            ++digitCount;
        } else if (text[i] == '.' && pointAt == std::string_view::npos) {
            // A second point ends the scan instead, so "1.2.3" fails the end-of-text check further
            // down.
            pointAt = i - mantissaBegin;
        } else {
            break;
        }
    }
    if (digitCount == 0) return out;
    const std::size_t mantissaEnd = i;

    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        const std::size_t expDigitsBegin = i;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            // Testing before multiplying keeps the exponent under about 1.1e13, far from overflow,
            // while the loop still consumes the remaining digits.
            if (exponent < kExponentClamp) exponent = exponent * 10 + (text[i] - '0');
        }
        if (i == expDigitsBegin) return out;
        if (expNegative) exponent = -exponent;
    }
    if (i != text.size()) return out;

    const std::string_view mantissa = text.substr(mantissaBegin, mantissaEnd - mantissaBegin);
    // For "12.5e-1", intDigits is 2 and digitAt(2) steps over the point to read 5. The exponent
    // then puts the point after one digit: whole 1, lead 2, BelowHalf, that is 1.25.
    const std::size_t intDigits = pointAt == std::string_view::npos ? digitCount : pointAt;
    auto digitAt = [&](std::int64_t k) -> int {
        const auto u = static_cast<std::size_t>(k);
        return mantissa[u < intDigits ? u : u + 1] - '0';
    };
    const auto len = static_cast<std::int64_t>(digitCount);

    std::int64_t firstNonZero = 0;
    while (firstNonZero < len && digitAt(firstNonZero) == 0) ++firstNonZero;
    // Every return above leaves NotNumeric, though the sign may already be set.
    out.status = NumberStatus::Ok;
    if (firstNonZero == len) return out;  // zero, whatever the exponent

    // Digits [0, point) form the whole part once the exponent has moved the point.
    const std::int64_t point = static_cast<std::int64_t>(intDigits) + exponent;
    // Leading zeros are not counted, so a long run of them is not too large. The test also limits
    // the loop below to 19 rounds, however big the exponent.
    if (point - firstNonZero > 19) {  // at least 10^19
        out.status = NumberStatus::TooLarge;
        return out;
    }
    std::uint64_t whole = 0;  // below 10^19: fits
    for (std::int64_t k = firstNonZero; k < point; ++k) {
        // Positions past the last digit read as zeros: "12e3" gives 12000.
        whole = whole * 10 + static_cast<std::uint64_t>(k < len ? digitAt(k) : 0);
    }
    if (whole > kMagnitudeLimit) {
        out.status = NumberStatus::TooLarge;
        return out;
    }
    out.whole = whole;

    if (point >= len) return out;  // no fractional digits
    const int lead = point >= 0 ? digitAt(point) : 0;
    bool restNonZero = false;
    // With "5e-2" the point is at -1, so lead is 0 and the scan starts at digit 0, never at a
    // negative index; 0.05 is BelowHalf.
    for (std::int64_t k = std::max<std::int64_t>(point + 1, firstNonZero); k < len; ++k) {
        if (digitAt(k) != 0) {
            restNonZero = true;
            break;
        }
    }
    if (lead > 5 || (lead == 5 && restNonZero)) {
        out.fraction = Fraction::AboveHalf;
    } else if (lead == 5) {
        out.fraction = Fraction::Half;
    } else if (lead > 0 || restNonZero) {
        out.fraction = Fraction::BelowHalf;
    }
    return out;
}

bool IsNumeric(std::string_view text) noexcept {
    return ParseNumber(text).status != NumberStatus::NotNumeric;
}

std::optional<std::int64_t> RoundToRange(const ParsedNumber& number, std::int64_t lo,
                                         std::int64_t hi) noexcept {
    if (number.status != NumberStatus::Ok) return std::nullopt;
    std::uint64_t magnitude = number.whole;
    // Halves go to even, the same for both signs: 2.5 gives 2, 3.5 gives 4.
    if (number.fraction == Fraction::AboveHalf ||
        (number.fraction == Fraction::Half && (magnitude & 1U) != 0)) {
        ++magnitude;  // cannot wrap: whole <= 2^63
    }
    if (number.negative) {
        if (magnitude > kMagnitudeLimit) return std::nullopt;
        // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
        const std::int64_t value = magnitude == kMagnitudeLimit
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
        // The range applies after rounding: with lo at -100, -100.4 passes and -100.6 does not.
        if (value < lo || value > hi) return std::nullopt;
        return value;
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    if (value < lo || value > hi) return std::nullopt;
    return value;
}

// Rounds the sum, not the number alone: 1 + 0.5 gives 2, whereas rounding 0.5 first would give 1.
std::int64_t AddRounded(std::int64_t base, const ParsedNumber& number) noexcept {
    const auto whole = static_cast<std::int64_t>(number.whole);
    // base + value lies between `low` and `low + 1`, with the fraction measured from `low`.
    std::int64_t low = 0;
    Fraction f = number.fraction;
    if (!number.negative) {
        low = base + whole;
    } else if (f == Fraction::Zero) {
        return base - whole;
    } else {
        // For 10 - 2.3, low is 7 and BelowHalf turns into AboveHalf, since 7.7 lies 0.7 above it;
        // the result is 8.
        low = base - whole - 1;  // base - whole - x == low + (1 - x)
        f = f == Fraction::BelowHalf   ? Fraction::AboveHalf
            : f == Fraction::AboveHalf ? Fraction::BelowHalf
                                       : Fraction::Half;
    }
    switch (f) {
        case Fraction::Zero:
        case Fraction::BelowHalf:
            return low;
        case Fraction::AboveHalf:
            return low + 1;
        case Fraction::Half:
            return (low % 2 == 0) ? low : low + 1;
    }
    return low;
}

std::int64_t DivideRounded(std::int64_t numerator, std::int64_t denominator) noexcept {
    std::int64_t q = numerator / denominator;
    std::int64_t r = numerator % denominator;
    // C++ division truncates toward zero: -7 / 2 gives -3 remainder -1, turned here into -4
    // remainder 1. That is a half, and -4 is even, so it stays.
    if (r < 0) {  // floor division: 0 <= r < denominator
        --q;
        r += denominator;
    }
    if (2 * r > denominator || (2 * r == denominator && q % 2 != 0)) ++q;
    return q;
}

}  // namespace veltora
