#pragma once
// The text pieces of the scenario format that veltora-replay reads and a session capture
// writes: escaped bytes and wait times.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::scenario {

// Escapes `text` onto one line: 0x20..0x7E as they are except "\" (written "\\"),
// CR "\r", LF "\n", TAB "\t", every other byte "\xHH" in lower-case hex. The result is
// also a valid `rx` TEXT for the same bytes.
std::string Escape(std::string_view text);
// Appends Escape(text) to `out`.
void AppendEscaped(std::string& out, std::string_view text);

// Reads the TEXT of an `rx` line. Empty when it holds a backslash followed by anything but
// n, r, t, \ or x with two hex digits.
std::optional<std::string> Unescape(std::string_view text);

// Reads a piece of an `rx` TEXT onto the end of `out`, for a text read in pieces. Unless
// `last`, an escape cut off by the piece's end is left unread, for the next piece to begin
// with. Returns how many bytes of `text` were read; empty on a bad escape (`out` then holds
// part of the piece).
std::optional<std::size_t> AppendUnescaped(std::string& out, std::string_view text, bool last);

// Reads the SECONDS of a `wait` line: digits, optionally "." and one to three digits, at
// most twelve before the point. Milliseconds, or empty when the text is anything else (the
// limit of a year is the scenario reader's, capture/scenario_reader.h).
std::optional<std::int64_t> ParseWaitMs(std::string_view seconds);

// Milliseconds as SECONDS with three decimals ("0.100", "12.003"). `ms` must not be
// negative.
std::string FormatWait(std::int64_t ms);

}  // namespace veltora::scenario
