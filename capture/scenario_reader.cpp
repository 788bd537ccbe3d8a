/*
 * Turns scenario text, one command a line, into a stream of items while holding no more than one
 * block of it, however long the lines are. ScenarioSource answers reads at an offset from a file,
 * a stream or memory; ScenarioReader slides its block over those bytes, and Next cuts out lines
 * for Classify or hands a very long rx line to RxPiece in parts. The unread bytes are those from
 * m_begin up to m_held, and m_blockOffset is the source offset of the block's first byte. An
 * item's text points into the reader's buffers, so it must be used before the next call. End and
 * errors are final: later calls return the same item.
 */
#include "capture/scenario_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "capture/scenario_text.h"

namespace veltora::scenario {
namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// Carriage return counts as blank, so lines ending in CRLF read like lines ending in LF.
bool IsBlankByte(char c) {
    return c == '\r' || c == ' ' || c == '\t';
}

std::string_view TrimEnd(std::string_view line) {
    while (!line.empty() && IsBlankByte(line.back())) line.remove_suffix(1);
    return line;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// A write may take fewer bytes than asked, so the loop goes on from where the last one stopped;
// one interrupted by a signal is tried again.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t ReadSome(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Copies all of `fd` to a new temporary file that no name reaches; its descriptor, or -1
// with `error` set.
int CopyToTemporaryFile(int fd, const std::string& name, std::string& error) {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    // mkostemp replaces the X's in place, so the string must be writable. The name is removed
    // right after, and the file then lives exactly as long as a descriptor to it is open, leaving
    // nothing to clean up on a crash.
    std::string path = folder + "/veltora-scenario.XXXXXX";
    const int copy = ::mkostemp(path.data(), O_CLOEXEC);
    if (copy < 0) {
        error =
            "cannot copy " + name + " to a temporary file in " + folder + ": " + ErrorText(errno);
        return -1;
    }
    ::unlink(path.c_str());
    std::vector<char> block(kCopyBytes);
    for (;;) {
        const ssize_t n = ReadSome(fd, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            error = "cannot read " + name + ": " + ErrorText(errno);
            ::close(copy);
            return -1;
        }
        if (!WriteAll(copy, block.data(), static_cast<std::size_t>(n))) {
            error = "cannot copy " + name + " to a temporary file in " + folder + ": " +
                    ErrorText(errno);
            ::close(copy);
            return -1;
        }
    }
    // The descriptor is left positioned at the end of the copy. That does no harm because Open
    // marks it seekable, and ReadAt then uses pread with explicit offsets.
    return copy;
}

ScenarioReader::Item Only(ScenarioReader::Kind kind) {
    ScenarioReader::Item item;
    item.kind = kind;
    return item;
}

}  // namespace

// With `rereadable`, input that is not a regular file, such as a pipe, is first copied in full so
// that it can be read more than once; without it, such input stays a stream for a single pass in
// order.
std::optional<ScenarioSource> ScenarioSource::Open(const std::string& path, bool rereadable,
                                                   std::string& error) {
    // Failures below may simply return: the destructor of this local closes the descriptor if it
    // is owned. Standard input is used without being owned, so it stays open.
    ScenarioSource source;
    source.m_name = path;
    if (path == "-") {
        source.m_fd = STDIN_FILENO;
    } else {
        source.m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source.m_fd < 0) {
            error = "cannot read " + path + ": " + ErrorText(errno);
            return std::nullopt;
        }
        source.m_ownsFd = true;
    }
    struct stat st {};
    if (::fstat(source.m_fd, &st) != 0) {
        error = "cannot read " + path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    // A directory opens and reads as nothing at all: it would run as an empty scenario.
    if (S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not a scenario";
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        source.m_seekable = true;
        // Standard input redirected from a file may already be partly read. Offset 0 then means
        // the current position: if 10 bytes are gone, reads start at byte 10.
        const off_t at = ::lseek(source.m_fd, 0, SEEK_CUR);
        source.m_base = at > 0 ? at : 0;
    } else if (rereadable) {
        const int copy = CopyToTemporaryFile(source.m_fd, path, error);
        if (copy < 0) return std::nullopt;
        // The original is closed before its number is overwritten, since nothing else would close
        // it afterwards.
        if (source.m_ownsFd) ::close(source.m_fd);
        source.m_fd = copy;
        source.m_ownsFd = true;
        source.m_seekable = true;
    }
    return source;
}

ScenarioSource ScenarioSource::Memory(std::string_view text, std::string name) {
    ScenarioSource source;
    source.m_name = std::move(name);
    source.m_memory = text;
    return source;
}

// The moved-from source is left with no descriptor and no ownership, so exactly one destructor
// closes the file.
ScenarioSource::ScenarioSource(ScenarioSource&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_ownsFd(std::exchange(other.m_ownsFd, false)),
      m_seekable(other.m_seekable),
      m_base(other.m_base),
      m_memory(other.m_memory) {}

// Without the self-check, assigning a source to itself would close the very descriptor it goes on
// using.
ScenarioSource& ScenarioSource::operator=(ScenarioSource&& other) noexcept {
    if (this != &other) {
        if (m_ownsFd) ::close(m_fd);
        m_name = std::move(other.m_name);
        m_fd = std::exchange(other.m_fd, -1);
        m_ownsFd = std::exchange(other.m_ownsFd, false);
        m_seekable = other.m_seekable;
        m_base = other.m_base;
        m_memory = other.m_memory;
    }
    return *this;
}

ScenarioSource::~ScenarioSource() {
    if (m_ownsFd) ::close(m_fd);
}

// Returns the number of bytes read, 0 at the end, or a negative value with errno set. It may
// return fewer bytes than asked before the end, so callers loop until 0.
std::int64_t ScenarioSource::ReadAt(std::int64_t offset, char* into, std::size_t size) const {
    if (m_memory) {
        // An offset past the end is pulled back to the size, which makes n 0 and reads as the end.
        const auto at = static_cast<std::size_t>(
            std::min<std::int64_t>(offset, static_cast<std::int64_t>(m_memory->size())));
        const std::size_t n = std::min(size, m_memory->size() - at);
        std::memcpy(into, m_memory->data() + at, n);
        return static_cast<std::int64_t>(n);
    }
    // A stream ignores `offset`: it gives whatever bytes come next, so its callers must ask in
    // order and once.
    if (!m_seekable) return ReadSome(m_fd, into, size);
    for (;;) {
        // pread leaves the file position alone, so several readers can work on one source without
        // disturbing each other.
        const ssize_t n = ::pread(m_fd, into, size, m_base + offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Gives the line number counted from 1, 0 when there is no such line, or nothing when reading
// fails. `matched` and `skipping` carry over from block to block, so a line split between two
// reads is still recognised. The match follows Classify: no leading blanks, but trailing ones
// allowed.
std::optional<std::uint64_t> FirstLogOnLine(const ScenarioSource& source, std::string& error) {
    static constexpr std::string_view kLogOn = "log on";
    std::vector<char> block(ScenarioReader::kBlockBytes);
    std::uint64_t line = 1;
    std::size_t matched = 0;  // bytes of the line that match "log on" so far
    bool skipping = false;    // the line is known to be something else
    std::int64_t offset = 0;
    for (;;) {
        const std::int64_t n = source.ReadAt(offset, block.data(), block.size());
        if (n < 0) {
            error = "cannot read " + source.Name() + ": " + ErrorText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        offset += n;
        const char* p = block.data();
        const char* const end = p + n;
        while (p < end) {
            if (skipping) {
                // Most lines fail at their first byte: the rest is passed over at once.
                const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                // The line runs on into the next block, where `skipping` is still set.
                if (lf == nullptr) break;
                p = static_cast<const char*>(lf) + 1;
                ++line;
                skipping = false;
                matched = 0;
                continue;
            }
            const char c = *p++;
            if (c == '\n') {
                if (matched == kLogOn.size()) return line;
                ++line;
                matched = 0;
            } else if (matched == kLogOn.size()) {
                // After the full command only blanks may follow: "log on \r" still counts, "log
                // only" does not.
                skipping = !IsBlankByte(c);
            } else if (c == kLogOn[matched]) {
                ++matched;
            } else {
                skipping = true;
            }
        }
    }
    // The last line counts even without a line feed.
    if (!skipping && matched == kLogOn.size()) return line;
    return 0;
}

// Reads the source from `from` up to but not including `to`; a negative `to` means up to the end
// of the source. The block has at least 16 bytes, so a full one is long enough to show whether its
// line starts with "rx ".
ScenarioReader::ScenarioReader(const ScenarioSource& source, std::int64_t from, std::int64_t to,
                               std::size_t blockBytes)
    : m_source(source),
      m_end(to),
      m_block(std::max<std::size_t>(blockBytes, 16), '\0'),
      m_blockOffset(from) {}

// Moves the unread bytes to the front and reads until the block is full or the input ends; Next
// relies on one of the two being true afterwards. Pointers and views into the block are stale
// after this call. False means a read failed, with the cause in errno.
bool ScenarioReader::Fill() {
    if (m_begin > 0) {
        std::memmove(m_block.data(), m_block.data() + m_begin, m_held - m_begin);
        m_blockOffset += static_cast<std::int64_t>(m_begin);
        m_held -= m_begin;
        m_begin = 0;
    }
    while (m_held < m_block.size() && !m_atEnd) {
        std::size_t want = m_block.size() - m_held;
        const std::int64_t at = m_blockOffset + static_cast<std::int64_t>(m_held);
        // Stops at the range's end: with m_end 100 and `at` 90, at most 10 bytes are asked for. At
        // 100, want is 0, which counts as the end without a read.
        if (m_end >= 0)
            want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(want), m_end - at));
        const std::int64_t n = want == 0 ? 0 : m_source.ReadAt(at, m_block.data() + m_held, want);
        if (n < 0) return false;
        if (n == 0) m_atEnd = true;
        m_held += static_cast<std::size_t>(n);
    }
    return true;
}

// Builds the message with the current line number and makes the error final through m_done and
// m_last.
ScenarioReader::Item ScenarioReader::Fail(std::string_view why) {
    m_message = m_source.Name() + ": line " + std::to_string(m_line) + ": ";
    m_message += why;
    m_done = true;
    m_last = Item{Kind::Error, {}, true, 0};
    return m_last;
}

ScenarioReader::Item ScenarioReader::ReadFailed(int error) {
    m_message = m_source.Name() + ": cannot read: " + ErrorText(error);
    m_done = true;
    m_last = Item{Kind::Error, {}, true, 0};
    return m_last;
}

// Decodes as much of a long rx line as the block holds. The third field of the item is true on the
// line's last piece, which is empty when the previous piece ended just before the line feed.
ScenarioReader::Item ScenarioReader::RxPiece() {
    for (;;) {
        const char* p = m_block.data() + m_begin;
        const std::size_t held = m_held - m_begin;
        const void* lf = std::memchr(p, '\n', held);
        m_piece.clear();
        if (lf != nullptr || m_atEnd) {
            const std::size_t size =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : held;
            // The rest of the line is at hand, so an escape cut short here is an error and not a
            // reason to wait for more.
            if (!AppendUnescaped(m_piece, std::string_view(p, size), true)) {
                return Fail("bad escape in rx text");
            }
            m_begin += size + (lf != nullptr ? 1 : 0);
            m_inRx = false;
            return Item{Kind::Rx, m_piece, true, 0};
        }
        // More of the line is to come, so an unfinished escape at the end is left unread, to be
        // joined with the bytes that follow.
        const auto used = AppendUnescaped(m_piece, std::string_view(p, held), false);
        if (!used) return Fail("bad escape in rx text");
        m_begin += *used;
        if (*used > 0) return Item{Kind::Rx, m_piece, false, 0};
        if (!Fill()) return ReadFailed(errno);  // only the start of an escape was left
    }
}

// `overlong` says that something other than blanks was dropped after the kept start of the line.
// `blank` is set when the line yields no item and the caller should go on to the next.
ScenarioReader::Item ScenarioReader::Classify(std::string_view line, bool overlong, bool& blank) {
    blank = false;
    if (!line.starts_with("rx ") && line.size() > kKeptLineBytes) {
        // As a line longer than the block is kept, so that the block's size never shows.
        overlong = overlong || std::any_of(line.begin() + kKeptLineBytes, line.end(),
                                           [](char c) { return !IsBlankByte(c); });
        line = line.substr(0, kKeptLineBytes);
    }
    const std::string_view cmd = TrimEnd(line);
    if (cmd.empty() && !overlong) {
        blank = true;
        return {};
    }
    // The line cannot be empty here, because an empty one returned above. A comment needs its '#'
    // in the first column; after a blank it is an unknown command.
    if (line.front() == '#') return Item{Kind::Comment, cmd, true, 0};
    if (line.starts_with("rx ")) {
        m_piece.clear();
        // Takes the untrimmed line, since trailing blanks belong to the rx text.
        if (!AppendUnescaped(m_piece, line.substr(3), true)) return Fail("bad escape in rx text");
        return Item{Kind::Rx, m_piece, true, 0};
    }
    // A line of "tags", a long run of blanks and then more text is cut to something that trims to
    // "tags"; it must not pass for the command.
    if (!overlong) {
        if (cmd == "buffer") return Only(ScenarioReader::Kind::Buffer);
        if (cmd == "tags") return Only(ScenarioReader::Kind::Tags);
        if (cmd == "log on") return Only(ScenarioReader::Kind::LogOn);
        if (cmd == "log off") return Only(ScenarioReader::Kind::LogOff);
        if (cmd == "rows") return Only(ScenarioReader::Kind::Rows);
    }
    if (cmd.starts_with("wait ")) {
        const std::optional<std::int64_t> ms = overlong ? std::nullopt : ParseWaitMs(cmd.substr(5));
        if (!ms) return Fail("wait needs non-negative seconds with at most three decimals");
        if (*ms > kMaxWaitMs) return Fail("wait is longer than a year (31536000 s)");
        // Compared by subtraction so that the sum cannot overflow. m_elapsedMs stays within the
        // limit, so the difference is not negative: after 31535990 s of waits, 10 s more is
        // accepted and 11 s is not.
        if (*ms > kMaxWaitMs - m_elapsedMs) {
            return Fail("the waits add up to more than a year (31536000 s)");
        }
        m_elapsedMs += *ms;
        return Item{Kind::Wait, {}, true, *ms};
    }
    std::string why = "unknown command: " + Escape(cmd);
    if (overlong) why += "...";
    return Fail(why);
}

ScenarioReader::Item ScenarioReader::Next() {
    if (m_done) return m_last;
    for (;;) {
        if (m_inRx) return RxPiece();
        const char* p = m_block.data() + m_begin;
        const std::size_t held = m_held - m_begin;
        const void* found = std::memchr(p, '\n', held);
        // No line feed yet, but the block has room: fill it and look again, with pointers taken
        // afresh because Fill moves the bytes.
        if (found == nullptr && !m_atEnd && held < m_block.size()) {
            if (!Fill()) return ReadFailed(errno);
            continue;
        }
        // The block has room when nothing is held, so getting here means the input has ended. Text
        // ending in a line feed therefore gives no extra empty line.
        if (found == nullptr && held == 0) {
            m_done = true;
            m_last = Only(ScenarioReader::Kind::End);
            return m_last;
        }
        // Counted before the line is judged, so blank lines and comments keep the numbers in
        // messages right. A long rx line counts once, as its later pieces return above.
        ++m_line;
        m_lineOffset = m_blockOffset + static_cast<std::int64_t>(m_begin);
        bool blank = false;
        if (found != nullptr || m_atEnd) {
            const std::size_t size =
                found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p)
                                 : held;
            // Moving past the line first is fine: its bytes stay in place until the next Fill.
            m_begin += size + (found != nullptr ? 1 : 0);
            const Item item = Classify(std::string_view(p, size), false, blank);
            if (!blank) return item;
            continue;
        }
        // The line fills the whole block.
        if (std::string_view(p, held).starts_with("rx ")) {
            // Only the prefix is consumed; the next turn of the loop starts RxPiece on the text
            // after it.
            m_begin += 3;
            m_inRx = true;
            continue;
        }
        // Of any other line only the start can matter: the rest is kept no longer than it
        // takes to see whether it is all blanks.
        m_kept.clear();
        bool overlong = false;
        for (;;) {
            const char* q = m_block.data() + m_begin;
            const std::size_t n = m_held - m_begin;
            const void* lf = std::memchr(q, '\n', n);
            const std::size_t upTo =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - q) : n;
            // Once m_kept is full, keep is 0 and all further bytes go through the check for
            // non-blanks alone.
            const std::size_t keep = std::min(upTo, kKeptLineBytes - m_kept.size());
            m_kept.append(q, keep);
            overlong =
                overlong || std::any_of(q + keep, q + upTo, [](char c) { return !IsBlankByte(c); });
            m_begin += upTo;
            if (lf != nullptr) {
                ++m_begin;
                break;
            }
            if (m_atEnd) break;
            // Everything held has been consumed by now, so the whole block is free for new bytes.
            if (!Fill()) return ReadFailed(errno);
        }
        const Item item = Classify(m_kept, overlong, blank);
        if (!blank) return item;
    }
}

}  // namespace veltora::scenario
