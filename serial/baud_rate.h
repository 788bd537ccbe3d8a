#pragma once
// The line speeds the link can be opened at: the standard rates the system's terminal
// settings name (B50 to B4000000), and nothing in between, since a rate without its own
// constant would need the driver's custom-divisor calls, which adapters honour unevenly.

#include <cstdint>
#include <optional>
#include <string>

namespace veltora {

// The speed a link opens at unless told otherwise: the reader's own.
inline constexpr std::int64_t kDefaultBaud = 115200;

// The terminal-settings constant (B9600 for 9600) for `baud`; nothing for a rate that has
// none (0, 14400, a negative number).
std::optional<unsigned> BaudConstant(std::int64_t baud);

// The standard rates in rising order, separated by ", " (for a complaint).
std::string StandardBauds();

}  // namespace veltora
