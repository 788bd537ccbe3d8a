#pragma once
// The last lines received, as they came, each with what the intake made of it: the Raw
// view's source, and the count of lines that hold no report marker.
//
// A line is the bytes up to and including a LF; a CR right after that LF belongs to the
// line too (LF CR, the reader's report end), so a well-ended report is one line. A report
// ends on the line that holds its LF CR and gives that line its verdict; a line that ends
// no report is judged by its text alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltora {

enum class LineVerdict : std::uint8_t {
    Open,           // not ended yet (only the line being received)
    Accepted,       // ends a report that was accepted
    NoMarker,       // holds no "RX: " and ends no report
    NotEnded,       // holds "RX: " but ends with a lone LF: its report runs on
    NotFourFields,  // ends a report without exactly four fields
    TooLong,        // ends a report longer than kMaxPayload
    BadFields,      // ends a report with a field not a number or out of range
};

// How the report a line ends was judged, by PacketIntake.
struct ReportVerdict {
    LineVerdict verdict = LineVerdict::Accepted;
    // Bit k set: field k + 1 is not a number / is a number out of its range.
    std::uint8_t notNumbers = 0;
    std::uint8_t outOfRange = 0;
};

// A fixed ring of the last kLines lines, each kept to its first kKeptBytes bytes. Its
// storage is allocated once, at construction: taking a line copies at most kKeptBytes
// bytes and allocates nothing, so it can run on every byte of a flooding reader.
class RawLines {
public:
    static constexpr std::size_t kLines = 500;
    static constexpr std::size_t kKeptBytes = 200;

    struct Line {
        std::string_view bytes;   // the first kKeptBytes bytes; valid until the next Take
        std::int64_t length = 0;  // the whole line's length in bytes
        ReportVerdict verdict;
        bool crBeforeLF = false;  // it ends CR LF (only NotEnded says so)
    };

    // Throws std::bad_alloc when the ring's storage cannot be had.
    RawLines();

    // The next bytes received, which end no report (a report's end goes to EndReport).
    // Never fails.
    void Take(std::string_view bytes) noexcept;
    // The next bytes received, up to and including the CR of a report's LF CR: the line
    // that CR ends takes `verdict`. Never fails.
    void EndReport(std::string_view bytes, ReportVerdict verdict) noexcept;

    // Lines ended and still held, at most kLines; At(0) is the oldest.
    std::size_t size() const noexcept { return m_held; }
    Line At(std::size_t index) const noexcept;
    // The line being received (Open), or an empty line (length 0) when none has begun.
    Line Current() const noexcept;

    // Lines ended since the start: changes whenever a line ends, so a view can tell.
    std::int64_t Ended() const noexcept { return m_ended; }
    // Lines ended since the start that hold no "RX: " and end no report.
    std::int64_t NoMarkerLines() const noexcept { return m_noMarker; }

private:
    struct Slot {
        char bytes[kKeptBytes];
        std::uint16_t kept = 0;
        std::int64_t length = 0;
        ReportVerdict verdict;
        bool crBeforeLF = false;
    };

    void Append(std::string_view piece) noexcept;
    void EndLine(const ReportVerdict* verdict) noexcept;
    Line Read(const Slot& slot, LineVerdict verdict) const noexcept;

    std::vector<Slot> m_slots;
    std::size_t m_next = 0;  // the slot the current line is written into
    std::size_t m_held = 0;
    std::int64_t m_ended = 0;
    std::int64_t m_noMarker = 0;
    // The current line: whether it holds a marker, its last bytes until its LF (a marker
    // may straddle two pieces), and whether it stands right after its LF (a CR may still
    // follow).
    bool m_marker = false;
    bool m_afterLF = false;
    bool m_crBeforeLF = false;  // once it has its LF: a CR stood right before it
    char m_tail[3] = {};
    std::uint8_t m_tailSize = 0;
};

// `bytes` as printable ASCII, escaped as a capture's rx lines are: CR as \r, LF as \n,
// TAB as \t, a backslash as \\, every other byte outside space to tilde as \xnn (two
// lower-case hex digits).
std::string EscapeLine(std::string_view bytes);

// What became of `line`, in words: "accepted", "dropped: no \"RX: \"", "dropped: field 3
// not a number", ...
std::string VerdictText(const RawLines::Line& line);

}  // namespace veltora
