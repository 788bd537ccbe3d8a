#pragma once
// The scenario driver behind veltora-replay: runs a script of received bytes, ticks and
// clock moves against the receive tick, tag tick and packet log.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "capture/scenario_reader.h"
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

// Runs the scenario in `source` from its start with the packet log at `logPath` (empty: no
// log; a `log on` line is then a usage error, found by a first pass before anything runs,
// so `source` must then be Rereadable()). The scenario is read a block at a time; the bytes
// that wait for a `buffer` are held up to a bound and past it read again from `source` at
// the `buffer`, so memory stays the same whatever the scenario's length. Writes events to
// `out` and errors ("veltora-replay: NAME: line N: why") to `err`. Returns the exit status:
// 0 when the script ran to its end, 2 on a usage or script error or when `source` cannot
// be read.
int Run(const scenario::ScenarioSource& source, const std::string& logPath, std::ostream& out,
        std::ostream& err);

// The same, also keeping the presence history of the run in `historyPath` (empty: none) on
// the replay clock: the visits of every accepted report and tag tick, with the reader
// going at a capture's "# lost" line and coming back at its "# back", written as reader
// kReplayReader. A history that cannot be written is said on `err` ("veltora-replay:
// history off: ..."), exit status 1 once the script has run.
inline constexpr char kReplayReader[] = "replay";
int Run(const scenario::ScenarioSource& source, const std::string& logPath,
        const std::string& historyPath, std::ostream& out, std::ostream& err);

// Run on a script in memory, named "-" in messages.
int Run(std::string_view script, const std::string& logPath, std::ostream& out, std::ostream& err);

}  // namespace veltora::replay
