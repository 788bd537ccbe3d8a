#pragma once
// Reads a scenario (a veltora-replay script or a session capture) one line at a time, in
// blocks of a fixed size: the memory it takes is the same whatever the length of the
// scenario or of its lines. Every program that reads scenarios reads them here, so all
// refuse the same lines with the same messages ("NAME: line N: why").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::scenario {

// The longest `wait`, and the most that the waits of one scenario may add up to: a year.
// Times stay far from the ends of a 64-bit count of nanoseconds.
inline constexpr std::int64_t kMaxWaitMs = 31'536'000'000;

// Of a line that is not `rx`, this many bytes are kept (a comment's text, the command named
// in a message); a longer one is an unknown command unless the rest is blanks.
inline constexpr std::size_t kKeptLineBytes = 1024;

// Where a scenario is read from: a file, standard input, a pipe, or memory.
class ScenarioSource {
public:
    // Opens `path` ("-": standard input). With `rereadable`, a scenario that can only be read
    // once (a pipe, a terminal) is first copied to a temporary file in $TMPDIR (else /tmp),
    // removed at once, so that it can be read again from any offset. Empty, with `error` set
    // ("cannot read PATH: why", "PATH is a directory, not a scenario", "cannot copy ..."),
    // when the scenario cannot be opened, is a directory, or cannot be copied.
    static std::optional<ScenarioSource> Open(const std::string& path, bool rereadable,
                                              std::string& error);
    // A scenario in memory, named `name` in messages; `text` must outlive the source.
    static ScenarioSource Memory(std::string_view text, std::string name = "-");

    ScenarioSource(ScenarioSource&& other) noexcept;
    ScenarioSource& operator=(ScenarioSource&& other) noexcept;
    ScenarioSource(const ScenarioSource&) = delete;
    ScenarioSource& operator=(const ScenarioSource&) = delete;
    ~ScenarioSource();

    // The name messages give it: the path, "-" for standard input.
    const std::string& Name() const { return m_name; }
    // Whether it can be read again from any offset (a file, a copy, memory).
    bool Rereadable() const { return m_memory || m_seekable; }

    // Reads up to `size` bytes at `offset` into `into`: any offset when Rereadable(), else
    // only the offset where the last read ended. Returns the bytes read (0 at the end), or
    // -1 with errno set.
    std::int64_t ReadAt(std::int64_t offset, char* into, std::size_t size) const;

private:
    ScenarioSource() = default;

    std::string m_name;
    int m_fd = -1;
    bool m_ownsFd = false;
    bool m_seekable = false;
    std::int64_t m_base = 0;  // where the scenario starts in the file (standard input may be
                              // part way in)
    std::optional<std::string_view> m_memory;
};

// The line number of the first `log on` line of `source`, read from its start in blocks;
// 0 when there is none. Empty, with `error` set, when the source cannot be read (or is not
// Rereadable() and was read from before).
std::optional<std::uint64_t> FirstLogOnLine(const ScenarioSource& source, std::string& error);

class ScenarioReader {
public:
    enum class Kind : std::uint8_t {
        Rx,
        Buffer,
        Tags,
        LogOn,
        LogOff,
        Wait,
        Rows,
        Comment,
        End,
        Error
    };
    struct Item {
        Kind kind = Kind::End;
        // Rx: the next piece of the line's bytes, escapes undone; a long line comes in
        // several pieces, the last with `lineEnds`. Comment: the line without the blanks
        // and CR at its end (its first kKeptLineBytes bytes). Valid until the next Next.
        std::string_view text;
        bool lineEnds = true;
        std::int64_t waitMs = 0;  // Wait
    };

    // The default block: the longest piece of an `rx` line handed over at once.
    static constexpr std::size_t kBlockBytes = 1 << 20;

    // Reads `source` from `from` up to `to` (-1: its end), which must be line starts;
    // offsets other than 0 need a Rereadable() source. `source` must outlive the reader.
    // `blockBytes` (at least 16) is how much is read at a time; small blocks are for tests.
    explicit ScenarioReader(const ScenarioSource& source, std::int64_t from = 0,
                            std::int64_t to = -1, std::size_t blockBytes = kBlockBytes);

    // The next item; blank lines are passed over. Error when the line is none of the
    // format's, holds a bad escape, has a wait that is not non-negative seconds with at
    // most three decimals, more than a year, or takes the waits so far past a year, and
    // when the source cannot be read: Message() says why and where. After End or Error
    // every call returns the same again.
    Item Next();

    // The line of the last item (1 for the first line).
    std::uint64_t LineNumber() const { return m_line; }
    // The offset where the line of the last item starts.
    std::int64_t LineOffset() const { return m_lineOffset; }
    // The waits read so far, in milliseconds: never more than kMaxWaitMs.
    std::int64_t ElapsedMs() const { return m_elapsedMs; }
    // After an Error: "NAME: line N: why" (or "NAME: cannot read: why").
    const std::string& Message() const { return m_message; }

private:
    // Reads on after what is held; false at the end of the scenario.
    bool Fill();
    Item Fail(std::string_view why);
    Item ReadFailed(int error);
    // The next piece of the `rx` line being read.
    Item RxPiece();
    // What the line `line` (its first kKeptLineBytes bytes; `overlong` when more than blanks
    // followed) stands for; `blank` when it is blank.
    Item Classify(std::string_view line, bool overlong, bool& blank);

    const ScenarioSource& m_source;
    std::int64_t m_end;
    std::string m_block;
    std::size_t m_begin = 0;     // the first byte of m_block not yet read
    std::size_t m_held = 0;      // bytes of m_block that hold the scenario
    std::int64_t m_blockOffset;  // the offset of m_block[0]
    bool m_atEnd = false;        // nothing more to read after m_block
    bool m_inRx = false;         // part of an `rx` line has been handed over
    bool m_done = false;         // End or Error returned
    Item m_last;                 // what every call returns once m_done
    std::string m_piece;         // an `rx` piece, escapes undone
    std::string m_kept;          // the kept bytes of a long line
    std::uint64_t m_line = 0;
    std::int64_t m_lineOffset = 0;
    std::int64_t m_elapsedMs = 0;
    std::string m_message;
};

}  // namespace veltora::scenario
