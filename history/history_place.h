#pragma once
// Where the history file goes when --history does not name it: under the service
// $STATE_DIRECTORY/history.sqlite (shared by its instances, each writing with its own
// reader name), else $XDG_STATE_HOME/veltora/history.sqlite ($HOME/.local/state/veltora/
// when XDG_STATE_HOME is unset, empty or relative). Plain C++.

#include <string>

#include "log/log_place.h"

namespace veltora {

inline constexpr char kHistoryFileName[] = "history.sqlite";

struct HistoryPlace {
    std::string path;     // the file; empty when no place could be found
    std::string folder;   // a folder to make (mode 0750) before opening; empty: none
    std::string failure;  // why there is no path
};

// The usual place, from the environment `system` gives. Fails (empty path, a message) only
// when there is neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME.
HistoryPlace DefaultHistoryPlace(const LogPlaceSystem& system);

// --history PATH made absolute against the current folder; no folder is made.
HistoryPlace NamedHistoryPlace(const std::string& option, const LogPlaceSystem& system);

// Makes place.folder and any missing folder above it (mode 0750). Empty on success, else a
// message naming the folder and the reason.
std::string PrepareHistoryPlace(const HistoryPlace& place);

}  // namespace veltora
