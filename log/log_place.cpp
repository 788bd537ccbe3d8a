#include "log/log_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace veltora {
namespace {

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

bool UnderUsr(const std::string& folder) {
    return folder == "/usr" || folder.rfind("/usr/", 0) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + '/' + name;
}

// Said once at the start rather than as the first report's failed write: a service with no
// writable place (a read-only system, a state folder of another user's) learns it at once.
std::string CheckWritable(const LogPlace& place) {
    const auto slash = place.path.rfind('/');
    const std::string folder = slash == 0 ? "/" : place.path.substr(0, slash);
    if (slash == std::string::npos || ::access(folder.c_str(), W_OK | X_OK) == 0) return {};
    const int error = errno;
    // A file there that may be appended to is enough.
    if (::access(place.path.c_str(), W_OK) == 0) return {};
    return "Cannot log to " + place.path + ": its folder " + folder + " cannot be written (" +
           std::strerror(error) + ")";
}

}  // namespace

LogPlaceSystem RealLogPlaceSystem() {
    LogPlaceSystem system;
    const std::string beside = PacketLog::PathBesideExecutable();
    const auto slash = beside.rfind('/');
    if (slash != std::string::npos) system.programFolder = beside.substr(0, slash == 0 ? 1 : slash);
    system.canWrite = [](const std::string& folder) {
        return ::access(folder.c_str(), W_OK | X_OK) == 0;
    };
    system.getEnv = [](const char* name) -> const char* { return std::getenv(name); };
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) system.currentFolder = cwd;
    return system;
}

LogPlace DefaultLogPlace(const LogPlaceSystem& system) {
    LogPlace place;
    const auto env = [&system](const char* name) -> std::string {
        const char* value = system.getEnv ? system.getEnv(name) : nullptr;
        return value != nullptr ? std::string(value) : std::string();
    };
    // systemd made it for the service (and may list several, colon-separated: the first is
    // the unit's own); nothing to make.
    const std::string service = env("STATE_DIRECTORY");
    if (const std::string first = service.substr(0, service.find(':')); IsAbsolute(first)) {
        std::string instance = env("VELTORA_INSTANCE");
        // An instance is one file name, whatever the unit was given.
        for (char& c : instance) {
            if (c == '/') c = '_';
        }
        const bool named = !instance.empty() && instance != "." && instance != "..";
        place.path = Join(first, named ? "veltora-" + instance + ".log" : kLogFileName);
        return place;
    }
    const std::string& program = system.programFolder;
    if (!program.empty() && !UnderUsr(program) && system.canWrite && system.canWrite(program)) {
        place.path = Join(program, kLogFileName);
        return place;
    }
    // Relative values are to be ignored, as if unset.
    std::string state = env("XDG_STATE_HOME");
    if (!IsAbsolute(state)) {
        const std::string home = env("HOME");
        if (!IsAbsolute(home)) {
            place.failure =
                "Cannot place the packet log: the program's folder " +
                (program.empty() ? std::string("is unknown") : program + " cannot be used") +
                ", and neither XDG_STATE_HOME nor HOME names a folder";
            return place;
        }
        state = Join(home, ".local/state");
    }
    place.folder = Join(state, "veltora");
    place.path = Join(place.folder, kLogFileName);
    return place;
}

LogPlace NamedLogPlace(const std::string& option, const LogPlaceSystem& system) {
    LogPlace place;
    if (option.empty()) {
        place.failure = "Cannot use the packet log: no file name given";
        return place;
    }
    const std::string path = IsAbsolute(option) ? option : Join(system.currentFolder, option);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        place.failure = "Cannot use the packet log " + path + ": not a regular file";
        return place;
    }
    place.path = path;
    place.links = LinkPolicy::Follow;  // the user named it: a link names the file meant
    return place;
}

std::string PrepareLogPlace(const LogPlace& place) {
    if (place.path.empty()) return place.failure;
    if (place.folder.empty()) return CheckWritable(place);
    // Each missing folder from the top down. The umask may take bits off mkdir's mode, so
    // the folders made here are set to 0700 outright.
    std::string::size_type pos = 1;
    while (true) {
        pos = place.folder.find('/', pos);
        const std::string part = place.folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) == 0) {
            (void)::chmod(part.c_str(), 0700);
        } else if (errno != EEXIST) {
            return "Cannot make the folder " + part +
                   " for the packet log: " + std::strerror(errno);
        }
        if (pos == std::string::npos) break;
        ++pos;
    }
    struct stat info {};
    if (::stat(place.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "Cannot use the folder " + place.folder + " for the packet log: not a folder";
    }
    return CheckWritable(place);
}

}  // namespace veltora
