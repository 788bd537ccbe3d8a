#pragma once
// The lock file that tells other programs a serial device is in use: LCK..<device> in the
// system's lock folder, holding the owner's process id as ten ASCII digits and a newline,
// as every program that shares serial ports writes and reads it. Plain C++, no Qt.
//
// A lock file only counts while its process lives. One whose process is gone, one that is
// empty, and one that cannot be read are stale: they are removed and the lock taken. A
// stale one that cannot be removed (another user's, in a sticky folder) is ignored rather
// than obeyed: the device itself (TIOCEXCL, flock) still keeps a second reader out.

#include <sys/types.h>

#include <string>

namespace veltora {

class PortLock {
public:
    PortLock() = default;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    // Removes the file it wrote.
    ~PortLock();

    // The lock file this process wrote; empty when it holds none (a stale lock that could
    // not be removed was ignored).
    const std::string& Path() const noexcept { return m_path; }

    enum class Outcome { Taken, InUse, Failed };
    struct Result;

    // Takes the lock file at `path` for process `self`. InUse when a live process holds
    // it (this one too: a second link in the same program), with that process's id and
    // name; Failed when the file can neither be read as a lock nor be written (the errno in
    // `error`). Never waits.
    static Result Take(const std::string& path, pid_t self);

private:
    explicit PortLock(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

struct PortLock::Result {
    Outcome outcome = Outcome::Failed;
    PortLock lock;          // Taken: the lock, to keep while the device is open
    pid_t owner = 0;        // InUse: who holds it
    std::string ownerName;  // InUse: its command name (/proc/PID/comm); empty when unknown
    int error = 0;          // Failed: why the file could not be written
};

// The process id a lock file's text names: ASCII digits, blanks around them allowed (the
// ten-digit form, and the bare numbers some programs write). 0 when the text names none.
pid_t LockOwner(const std::string& text);

}  // namespace veltora
