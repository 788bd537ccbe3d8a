#pragma once
// The scenario driver behind veltora-replay: runs a script of received bytes, ticks and
// clock moves against the receive tick, tag tick and packet log.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::replay {

// Escapes `text` onto one line: 0x20..0x7E as they are except "\" (written "\\"),
// CR "\r", LF "\n", TAB "\t", every other byte "\xHH" in lower-case hex.
std::string Escape(std::string_view text);

// Reads the TEXT of an `rx` line. Empty when it holds a backslash followed by anything but
// n, r, t, \ or x with two hex digits.
std::optional<std::string> Unescape(std::string_view text);

// Runs `script` with the packet log at `logPath` (empty: no log; a `log on` line is then a
// usage error found before anything runs). Writes events to `out` and errors to `err`.
// Returns the exit status: 0 when the script ran to its end, 2 on a usage or script error.
int Run(std::string_view script, const std::string& logPath, std::ostream& out,
        std::ostream& err);

}  // namespace veltora::replay
