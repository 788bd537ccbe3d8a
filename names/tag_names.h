#pragma once
// The tag names file: one tag a line as "tag,name", "#" starting a comment line, blank
// lines ignored. A bad line is reported with its number and the rest of the file is used.
// The file is checked for changes with one stat(2) at a tick and read again when it
// changed, so a name edited while the monitor runs shows at the next check. Looking a name
// up is one hash probe, done when a face draws or an event is made, never on the receive
// path. Plain C++, no Qt.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltora {

// The longest name kept, in bytes; a longer one makes its line bad.
inline constexpr std::size_t kMaxTagNameBytes = 64;
// The most of a names file read; a larger file is read up to here and its cut last line
// reported.
inline constexpr std::size_t kMaxNamesFileBytes = 4 * 1024 * 1024;

// The names read from one text.
struct TagNameList {
    std::unordered_map<std::int64_t, std::string> names;
    // One message a bad line: "line N: why". A tag named twice keeps its first name and
    // reports the later line.
    std::vector<std::string> problems;
};

// Reads the text of a names file. A line is bad when it has no comma, its tag is not a
// whole number (read without any locale, spaces around it allowed), its name is empty once
// trimmed, longer than kMaxTagNameBytes, holds a control character or is not UTF-8 (names
// go to terminals and JSON as they are). The name is everything after the first comma, commas
// included. A UTF-8 byte order mark and CR line ends are accepted. Never throws.
TagNameList ParseTagNames(std::string_view text);

// What a names file's place depends on, so tests can give their own.
struct NamesPlaceSystem {
    // The environment variable `name`, or nullptr when it is unset.
    std::function<const char*(const char* name)> getEnv;
};

// The process environment.
NamesPlaceSystem RealNamesPlaceSystem();

// The usual names file: /etc/veltora/tags.csv under the service (STATE_DIRECTORY set),
// else $XDG_CONFIG_HOME/veltora/tags.csv, else $HOME/.config/veltora/tags.csv (an unset,
// empty or relative XDG_CONFIG_HOME is ignored). Empty when there is no HOME either.
std::string DefaultNamesPath(const NamesPlaceSystem& system);

// The names of one file, kept current by Check().
class TagNames {
public:
    // No file: no names, and Check() does nothing.
    TagNames() = default;
    // Names from `path`. `required` for a file the user named (--names): a missing file is
    // then a problem to report; at the usual place a missing file simply means no names.
    // Nothing is read until the first Check().
    TagNames(std::string path, bool required);

    // Reads the file when it changed since the last read (its size, modification time or
    // inode differ; one stat(2) when it did not). Returns true when the names were read
    // again, false when nothing changed. A file that cannot be read (not a regular file, no
    // permission) keeps the names it had and reports why once, until it changes again; a
    // file that went away leaves no names. Never blocks (see files/option_file).
    bool Check();

    // The name of `tagId`, or an empty view. Valid until the next Check() that returns true.
    std::string_view Find(std::int64_t tagId) const noexcept;
    // The tag named exactly `name`, or nothing; the lowest such tag when several share it.
    // A scan of every name: for a command line, not for a tick.
    std::optional<std::int64_t> TagNamed(std::string_view name) const;
    std::size_t Count() const noexcept { return m_list.names.size(); }
    // The tags that have a name, in no set order (the tags a monitor expects to hear).
    std::vector<std::int64_t> Tags() const {
        std::vector<std::int64_t> tags;
        tags.reserve(m_list.names.size());
        for (const auto& entry : m_list.names) tags.push_back(entry.first);
        return tags;
    }
    const std::string& Path() const noexcept { return m_path; }

    // The messages of the last read ("FILE: line N: why", or why the file could not be
    // read), taken once: the next call returns none until a read gives new ones.
    std::vector<std::string> TakeProblems();

private:
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = -1;
        std::timespec modified{};
        bool operator==(const Stamp& other) const noexcept;
    };
    static Stamp StampOf(const std::string& path);

    std::string m_path;
    bool m_required = false;
    bool m_checked = false;
    Stamp m_stamp;
    TagNameList m_list;
    std::vector<std::string> m_problems;
};

}  // namespace veltora
