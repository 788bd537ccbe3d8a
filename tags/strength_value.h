#pragma once
// A report's strength (field 3) as received: its exact value as a double, rather than the
// whole number the tag table keeps. Read without any locale and written as the shortest
// text that reads back to the same double, so -67.5 stays -67.5 wherever it is shown or
// written.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltora {

// Most characters StrengthText writes (a sign, 17 digits, a point and an exponent).
inline constexpr std::size_t kStrengthTextMax = 32;

// The value of a numeric field (see tags/number_text.h: spaces around it, a leading "+"
// and "." as the point whatever the locale), rounded to the nearest double. A field that
// is not numeric gives `fallback`; a magnitude beyond a double's range gives an infinity
// of its sign, one below its smallest a zero of its sign. Never throws.
double ReadStrength(std::string_view text, double fallback) noexcept;

// Writes `value` into `out` (at least kStrengthTextMax characters) as the shortest
// decimal text that reads back as `value` ("-67.5", "3", "1e+20"), and returns how many
// characters it wrote. Never fails for a finite value; an infinity is written "inf" or
// "-inf".
std::size_t WriteStrength(double value, char* out) noexcept;

// The same text appended to `out`.
void AppendStrength(double value, std::string& out);

}  // namespace veltora
