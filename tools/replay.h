#pragma once
// The scenario driver behind veltora-replay: runs a script of received bytes, ticks and
// clock moves against the receive tick, tag tick and packet log.

#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "capture/scenario_text.h"

namespace veltora::replay {

// The format's escaping (see capture/scenario_text.h), under the names the driver's users
// know.
inline std::string Escape(std::string_view text) {
    return scenario::Escape(text);
}
inline std::optional<std::string> Unescape(std::string_view text) {
    return scenario::Unescape(text);
}

// Reads all of `in` (the script). Empty when reading failed.
std::optional<std::string> ReadScript(std::FILE* in);

// Runs `script` with the packet log at `logPath` (empty: no log; a `log on` line is then a
// usage error found before anything runs). Writes events to `out` and errors to `err`.
// Returns the exit status: 0 when the script ran to its end, 2 on a usage or script error.
int Run(std::string_view script, const std::string& logPath, std::ostream& out, std::ostream& err);

}  // namespace veltora::replay
