#pragma once
// The packet log: one line per accepted packet, appended to a plain text file.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltora {

inline constexpr const char* kLogFileName = "veltora.log";

class PacketLog {
public:
    explicit PacketLog(std::string path) : m_path(std::move(path)) {}

    // "<dir of the running executable>/veltora.log", or an empty string when the
    // executable's directory cannot be found (LogPacket then fails with a message).
    static std::string PathBesideExecutable();

    const std::string& Path() const noexcept { return m_path; }

    // Appends "<date> <time>\t<payload>\r\n": the local date and time of `wallMs`
    // (milliseconds since the Unix epoch) in the C library's locale formats (%x and %X).
    // Opens the file (creating it when missing, never truncating it), writes the whole
    // line with one write, and closes it again.
    // Returns an empty string on success. On failure returns a message naming the file and
    // the reason; a line that was written only in part is cut off again, so the file never
    // holds a torn line.
    std::string LogPacket(std::string_view payload, std::int64_t wallMs) const;

    // The line LogPacket writes, without writing it.
    static std::string FormatLine(std::string_view payload, std::int64_t wallMs);

private:
    std::string m_path;
};

}  // namespace veltora
