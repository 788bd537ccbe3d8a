#pragma once
// Field 3 of an accepted report as the exact number the reader wrote, for the history's
// minimum, maximum and mean (the tag table keeps it rounded). Read without any locale.

#include <string_view>

namespace veltora {

// The value of `text`, a field the intake accepted as numeric (spaces around it, an
// optional sign, digits with at most one ".", an optional exponent). Returns 0 for a text
// that is not such a number, and the nearest finite double for one too large for it.
double StrengthValue(std::string_view text) noexcept;

}  // namespace veltora
