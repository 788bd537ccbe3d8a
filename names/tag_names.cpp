/*
 * Keeps a table of tag names loaded from a text file of "tag,name" lines and loads it anew when
 * the file changes. DefaultNamesPath picks a path from the environment. TagNames::Check compares
 * the file's stat stamp with the last one and, when they differ, reads the file and has
 * ParseTagNames turn its lines into names and numbered problems. Find and TagNamed look only at
 * the list Check loaded, so Check must run before they can find a name. Problems gather until
 * TakeProblems hands them over.
 */
#include "names/tag_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/option_file.h"
#include "tags/number_text.h"

namespace veltora {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool HasControl(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without the cast, fall
        // below 0x20 and get an accented name refused.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), as JSON and terminals need it.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; that
        // is why two-byte sequences need no check of their value below.
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + more. A text ending in a lone 0xC3 has i + 1 equal
        // to its size and is refused here, before the loop could read past the end.
        if (i + more >= text.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Both cases have well-formed bytes but a bad value: E0 80 80 decodes to 0, which is
        // overlong, and ED A0 80 to 0xD800, a surrogate.
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

std::string LineProblem(std::size_t number, std::string_view why) {
    return "line " + std::to_string(number) + ": " + std::string(why);
}

// The line's problem, or empty when it named a tag (then in `tag` and `name`).
std::string ReadLine(std::string_view line, std::int64_t& tag, std::string_view& name) {
    // Only the first comma separates, so a name may hold more of them: "12,Pump, spare" names tag
    // 12 "Pump, spare".
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return "no comma between tag and name";
    const std::string_view tagText = Trim(line.substr(0, comma));
    // The tag as the reader's numbers are read, but whole: "12.0" is tag 12, "12.5" is not.
    const ParsedNumber number = ParseNumber(tagText);
    const std::optional<std::int64_t> whole = number.fraction == Fraction::Zero
                                                  ? RoundToRange(number, INT64_MIN, INT64_MAX)
                                                  : std::nullopt;
    if (!whole)
        return "the tag \"" + std::string(tagText.substr(0, 20)) + "\" is not a whole number";
    // A view into the caller's line, set before the checks below have passed; the caller may use
    // it only when the returned problem is empty.
    name = Trim(line.substr(comma + 1));
    if (name.empty()) return "no name";
    if (name.size() > kMaxTagNameBytes)
        return "the name is longer than " + std::to_string(kMaxTagNameBytes) + " bytes";
    if (HasControl(name)) return "the name holds a control character";
    if (!IsUtf8(name)) return "the name is not UTF-8";
    tag = *whole;
    return {};
}

}  // namespace

TagNameList ParseTagNames(std::string_view text) {
    TagNameList list;
    // A byte order mark left in place would become part of the first line, hiding its "#" or
    // spoiling its tag number.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank lines and "#" lines count too, so a reported number is the line's place in the
        // file.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Trim takes off only spaces and tabs; a CR left from a CRLF ending would stay in the name
        // and be refused as a control character.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::int64_t tag = 0;
        std::string_view name;
        const std::string problem = ReadLine(trimmed, tag, name);
        if (!problem.empty()) {
            list.problems.push_back(LineProblem(number, problem));
            continue;
        }
        // The first name wins: after "12,Pump" a later "12,Valve" changes nothing and is reported.
        if (!list.names.try_emplace(tag, name).second)
            list.problems.push_back(
                LineProblem(number, "tag " + std::to_string(tag) + " was named before"));
    }
    return list;
}

NamesPlaceSystem RealNamesPlaceSystem() {
    return NamesPlaceSystem{[](const char* name) -> const char* { return std::getenv(name); }};
}

std::string DefaultNamesPath(const NamesPlaceSystem& system) {
    // A variable set to an empty string counts as unset.
    const auto set = [&](const char* name) {
        const char* value = system.getEnv(name);
        return value != nullptr && value[0] != '\0' ? value : nullptr;
    };
    // systemd sets this for a service that has a state directory; only its presence matters here,
    // its value is not used.
    if (set("STATE_DIRECTORY") != nullptr) return "/etc/veltora/tags.csv";
    // A relative XDG_CONFIG_HOME is passed over and HOME decides instead.
    if (const char* config = set("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return std::string(config) + "/veltora/tags.csv";
    if (const char* home = set("HOME"); home != nullptr)
        return std::string(home) + "/.config/veltora/tags.csv";
    return {};
}

TagNames::TagNames(std::string path, bool required)
    : m_path(std::move(path)), m_required(required) {}

// Size and time alone could miss a file put in place by a rename; the device and inode tell that
// one apart.
bool TagNames::Stamp::operator==(const Stamp& other) const noexcept {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
}

TagNames::Stamp TagNames::StampOf(const std::string& path) {
    Stamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    return stamp;
}

// Returns true when the list was replaced or emptied, so a caller knows to show names afresh. The
// stamp is taken before the read: a write that comes between the two makes the next call see a
// different stamp and read again.
bool TagNames::Check() {
    if (m_path.empty()) return false;
    const Stamp stamp = StampOf(m_path);
    if (m_checked && stamp == m_stamp) return false;
    m_checked = true;
    m_stamp = stamp;
    if (!stamp.exists) {
        const bool had = !m_list.names.empty();
        m_list = {};
        if (m_required)
            m_problems.push_back("cannot read " + m_path + ": " + std::strerror(ENOENT));
        return had;
    }
    // Room for what stat saw and a byte more (to tell a file that grew), rather than the
    // whole limit: the read buffer is cleared first, and megabytes of it for a file of a
    // few lines cost more than the read.
    const auto room = static_cast<std::size_t>(std::max<std::int64_t>(stamp.size, 0)) + 1;
    OptionFile file = ReadOptionFile(m_path, std::min(room, kMaxNamesFileBytes));
    if (!file.error.empty()) {
        // The list loaded earlier stays. The new stamp is already stored, so the read is tried
        // again only once the stamp changes.
        m_problems.push_back(file.error);
        return false;
    }
    m_list = ParseTagNames(file.text);
    if (file.text.size() == kMaxNamesFileBytes)
        m_problems.push_back(m_path + ": only the first " + std::to_string(kMaxNamesFileBytes) +
                             " bytes are read");
    for (const std::string& problem : m_list.problems)
        m_problems.push_back(m_path + ": " + problem);
    m_list.problems.clear();
    return true;
}

// An empty result means the tag has no name, as ReadLine lets no empty name in. The view points
// into m_list, so it must not be kept across a Check, which may replace the list.
std::string_view TagNames::Find(std::int64_t tagId) const noexcept {
    const auto it = m_list.names.find(tagId);
    return it == m_list.names.end() ? std::string_view{} : std::string_view(it->second);
}

// Several tags may share a name; the lowest wins whatever order the map is walked in, so with 12
// and 7 both "Pump" the answer is 7.
std::optional<std::int64_t> TagNames::TagNamed(std::string_view name) const {
    std::optional<std::int64_t> found;
    for (const auto& [tag, tagName] : m_list.names)
        if (tagName == name && (!found || tag < *found)) found = tag;
    return found;
}

std::vector<std::string> TagNames::TakeProblems() {
    std::vector<std::string> problems;
    // The swap leaves m_problems empty, so a problem is handed out once.
    problems.swap(m_problems);
    return problems;
}

}  // namespace veltora
