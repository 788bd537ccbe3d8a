#pragma once
// File sizes as a user types them (--capture-max 64M) and as the window shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora {

// Reads a size: decimal digits, then optionally K, M, G or T (either case, powers of 1024),
// optionally followed by "B" or "iB" ("64M", "64MiB", "1g", "4096"). Empty when the text is
// anything else, is zero, or does not fit in 64 bits.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// `bytes` for a person: "812 B", "3.40 KiB", "12.0 MiB", "512 MiB", "1.00 GiB" (three figures from
// KiB on, rounded down, so a size shown never exceeds the true one).
std::string FormatByteSize(std::uint64_t bytes);

}  // namespace veltora
