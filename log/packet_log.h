#pragma once
// The packet log: one line per accepted packet, appended to a plain text file.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltora {

inline constexpr const char* kLogFileName = "veltora.log";

// Whether the log's own path may be a symbolic link. `Refuse` for a place the program
// chose (beside the program, the user's state folder): a link planted there must not make
// the monitor write wherever it points. `Follow` for a path the user named (--log-file),
// where opening what it names is the job.
enum class LinkPolicy { Refuse, Follow };

class PacketLog {
public:
    using LinkPolicy = veltora::LinkPolicy;

    explicit PacketLog(std::string path, LinkPolicy links = LinkPolicy::Refuse)
        : m_path(std::move(path)), m_links(links) {}

    // "<dir of the running executable>/veltora.log", or an empty string when the
    // executable's directory cannot be found (LogPacket then fails with a message).
    static std::string PathBesideExecutable();

    const std::string& Path() const noexcept { return m_path; }
    LinkPolicy Links() const noexcept { return m_links; }

    // Appends "<date> <time>\t<payload>\r\n": the local date and time of `wallMs`
    // (milliseconds since the Unix epoch) in the C library's locale formats (%x and %X).
    // Opens the file (creating it when missing, never truncating it), writes the whole
    // line, and closes it again.
    // Only a regular file is written. The open never blocks: a FIFO (with or without a
    // reader), a device, a directory, and with LinkPolicy::Refuse a symbolic link (also a
    // dangling one, which is then not created) are refused without writing anything.
    // Nothing here can raise SIGPIPE, since only regular files are written.
    // Returns an empty string on success. On failure returns a message naming the file and
    // the reason (the error the system gave for it: a full disk reads "No space left on
    // device"); a line that was written only in part is cut off again, so the file never
    // holds a torn line.
    std::string LogPacket(std::string_view payload, std::int64_t wallMs) const;

    // The line LogPacket writes, without writing it.
    static std::string FormatLine(std::string_view payload, std::int64_t wallMs);

private:
    std::string m_path;
    LinkPolicy m_links;
};

}  // namespace veltora
