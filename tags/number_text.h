#pragma once
// The reader's numbers, read without any locale.
//
// A field is numeric when, leaving aside spaces (code 32) before and after it, it reads
// as an optional "+" or "-", digits with at most one "." and at least one digit in all,
// then optionally "E" or "e", an optional sign and at least one digit. Nothing else is
// accepted: no other blanks, no hexadecimal, no grouping, and the decimal point is "."
// whatever the process locale says.
//
// The value is kept exactly enough to round it: the whole part of its magnitude and how
// the fraction compares with one half. Rounding is decided on the decimal digits
// themselves (the exponent only moves the point), never through binary floating point,
// and a huge exponent costs no more than a small one.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltora {

enum class NumberStatus : std::uint8_t {
    Ok,          // numeric, and its whole part fits in 64 bits
    NotNumeric,  // does not follow the notation above (an empty field included)
    TooLarge,    // numeric, but its magnitude is 2^63 + 1 or more
};

enum class Fraction : std::uint8_t { Zero, BelowHalf, Half, AboveHalf };

struct ParsedNumber {
    NumberStatus status = NumberStatus::NotNumeric;
    bool negative = false;
    std::uint64_t whole = 0;  // whole part of the magnitude; at most 2^63 when status is Ok
    Fraction fraction = Fraction::Zero;
};

// Reads one field. Never throws; costs time in proportion to the field's length.
ParsedNumber ParseNumber(std::string_view text) noexcept;

// True when ParseNumber would not say NotNumeric.
bool IsNumeric(std::string_view text) noexcept;

// The value rounded to the nearest whole number, halves to the even neighbour.
// Empty when `number` is not Ok or the rounded value lies outside [lo, hi].
std::optional<std::int64_t> RoundToRange(const ParsedNumber& number, std::int64_t lo,
                                         std::int64_t hi) noexcept;

// round(base + value of `number`), halves to the even neighbour. `number` must be Ok and
// its whole part small enough that the sum cannot overflow (|whole| < 2^62).
std::int64_t AddRounded(std::int64_t base, const ParsedNumber& number) noexcept;

// round(numerator / denominator), halves to the even neighbour; denominator > 0.
std::int64_t DivideRounded(std::int64_t numerator, std::int64_t denominator) noexcept;

}  // namespace veltora
