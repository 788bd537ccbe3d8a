#pragma once
// veltora-history: questions asked of the monitor's history file from a shell. The verbs
// (last, visits, present, strength, outages), their options, the times they take and the
// three output formats live here, apart from main, so the tests run them in process with
// their own clock and environment. Plain C++.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora {

// What the program depends on besides its arguments.
struct HistoryCliSystem {
    std::int64_t nowMs = 0;      // the wall clock, Unix ms, for relative times and "now"
    bool outIsTerminal = false;  // standard output is a terminal: the table format by default
    // The environment variable `name`, or nullptr when it is unset.
    std::function<const char*(const char* name)> getEnv;
};

// The exit statuses.
inline constexpr int kHistoryFound = 0;
inline constexpr int kHistoryNothing = 1;  // the question had no answer (or no history yet)
inline constexpr int kHistoryUsage = 2;    // a bad command line, or a file that is no history

// The history file's usual place, the monitor's (history/history_place.h):
// $STATE_DIRECTORY/history.sqlite under the service, else
// $XDG_STATE_HOME/veltora/history.sqlite, else $HOME/.local/state/veltora/history.sqlite.
// Empty when there is none of them.
std::string DefaultHistoryPath(const std::function<const char*(const char*)>& getEnv);

// A time as the options take it: "now"; relative to `nowMs` as a whole number and a unit
// (s, m, h, d, w: "2h" is two hours ago); ISO 8601 "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]]"
// followed by "Z" or an offset "+HH:MM" / "+HHMM" / "+HH", else local time; or a time of day
// "HH:MM[:SS[.fff]]" (with a zone as above) on today's local date. Read without any locale.
// Nothing when `text` is none of these (or a field is out of its range).
std::optional<std::int64_t> ParseHistoryTime(std::string_view text, std::int64_t nowMs);

// Runs veltora-history with `args` (without the program name), writing results to `out` and
// messages to `err`. Returns the exit status above. Never throws.
int RunHistoryCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const HistoryCliSystem& system);

}  // namespace veltora
