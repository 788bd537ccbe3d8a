/*
 * Chooses the path of the history file and makes the folder it needs. DefaultHistoryPlace and
 * NamedHistoryPlace only build strings; the disk is touched when PrepareHistoryPlace is given
 * their result.
 */
#include "history/history_place.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace veltora {
namespace {

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// folder must not be empty, since back() reads its last character; the callers check that first.
std::string Join(const std::string& folder, const std::string& name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

HistoryPlace DefaultHistoryPlace(const LogPlaceSystem& system) {
    // An unset variable and an empty one both come back as an empty string.
    const auto env = [&system](const char* name) -> std::string {
        const char* value = system.getEnv ? system.getEnv(name) : nullptr;
        return value != nullptr ? std::string(value) : std::string();
    };
    HistoryPlace place;
    // The first of the service's folders is the unit's own; systemd made it.
    const std::string service = env("STATE_DIRECTORY");
    // "/a:/b" gives "/a/history.sqlite"; a relative first entry falls through to the user's
    // folders.
    if (const std::string first = service.substr(0, service.find(':')); IsAbsolute(first)) {
        place.path = Join(first, kHistoryFileName);
        return place;
    }
    std::string state = env("XDG_STATE_HOME");
    if (!IsAbsolute(state)) {
        const std::string home = env("HOME");
        if (!IsAbsolute(home)) {
            place.failure =
                "no place for the history: neither XDG_STATE_HOME nor HOME names a folder";
            return place;
        }
        state = Join(home, ".local/state");
    }
    place.folder = Join(state, "veltora");
    place.path = Join(place.folder, kHistoryFileName);
    return place;
}

HistoryPlace NamedHistoryPlace(const std::string& option, const LogPlaceSystem& system) {
    HistoryPlace place;
    // Without a known current folder a relative option stays relative.
    place.path = IsAbsolute(option) || system.currentFolder.empty()
                     ? option
                     : Join(system.currentFolder, option);
    return place;
}

std::string PrepareHistoryPlace(const HistoryPlace& place) {
    if (place.path.empty()) return place.failure;
    if (place.folder.empty()) return {};
    // Makes the folders from the top down: for "/a/b" first "/a", then, when find returns npos,
    // the whole path.
    for (std::size_t at = 1; at != std::string::npos;) {
        at = place.folder.find('/', at + 1);
        const std::string part = place.folder.substr(0, at);
        // EEXIST is no failure, so repeated starts pass and existing folders keep their mode.
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
            return "cannot make the history's folder " + part + ": " + std::strerror(errno);
        }
    }
    return {};
}

}  // namespace veltora
