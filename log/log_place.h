#pragma once
// Where the packet log goes.
//
// A user's own install keeps its log beside the program: veltora.log in the program's
// folder, when the user can write that folder and it is not under /usr. A packaged program
// (under /usr) or one in a folder the user cannot write logs to
// $XDG_STATE_HOME/veltora/veltora.log instead ($HOME/.local/state/veltora/veltora.log when
// XDG_STATE_HOME is unset, empty or not an absolute path). A systemd service with a
// StateDirectory= ($STATE_DIRECTORY set) logs there instead, to veltora-INSTANCE.log with
// INSTANCE from $VELTORA_INSTANCE (the unit sets it to its %i, so that the services of two
// readers never share a log; veltora.log without it). --log-file names the file outright.

#include <functional>
#include <string>

#include "log/packet_log.h"

namespace veltora {

struct LogPlace {
    std::string path;     // the log's full path; empty when no place could be found
    std::string folder;   // a folder to make (mode 0700) before the first line; empty: none
    std::string failure;  // why there is no path (when path is empty)
    // Refuse for a place the program chose, Follow for a file the user named: the
    // PacketLog for `path` is to be made with this.
    LinkPolicy links = LinkPolicy::Refuse;
};

// What the choice depends on, so tests can give their own.
struct LogPlaceSystem {
    std::string programFolder;  // the running program's folder; empty when unknown
    // Whether the user running the program may create files in `folder`.
    std::function<bool(const std::string& folder)> canWrite;
    // The environment variable `name`, or nullptr when it is unset.
    std::function<const char*(const char* name)> getEnv;
    std::string currentFolder;  // for a relative --log-file
};

// A place at `path` as tools and tests name it: no folder to make, and a link there is
// refused as at a place the program chose.
inline LogPlace LogPlaceAt(std::string path) {
    LogPlace place;
    place.path = std::move(path);
    return place;
}

// The running program's folder (from /proc/self/exe), access(2) for writing, the process
// environment and the current folder.
LogPlaceSystem RealLogPlaceSystem();

// The usual place of the log (see above). Fails (empty path, a failure message) only when
// there is no STATE_DIRECTORY, the program's folder cannot be used and there is neither
// XDG_STATE_HOME nor HOME.
LogPlace DefaultLogPlace(const LogPlaceSystem& system);

// --log-file PATH: PATH made absolute against the current folder, links followed; no
// folder is made. Fails
// when PATH names something that exists and is not a regular file (a folder, a device, a
// pipe), after following symbolic links.
LogPlace NamedLogPlace(const std::string& option, const LogPlaceSystem& system);

// Makes place.folder, and any missing folder above it, with mode 0700 when it does not
// exist, and checks that the log's folder may be written. Returns an empty string on
// success (also when there is nothing to make); on failure a message naming the folder and
// the reason. For a place without a path returns its failure.
std::string PrepareLogPlace(const LogPlace& place);

}  // namespace veltora
