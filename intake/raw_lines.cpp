/*
 * Cuts the byte stream into lines and keeps the latest in a ring, each with a verdict. Take finds
 * the line ends, Append stores the bytes and looks for the marker, and EndLine settles the verdict
 * and moves to the next slot; EndReport does the same for bytes that finish a report, with the
 * verdict it is given. The state of the current line carries over between calls, so the bytes must
 * arrive in stream order, without gaps or repeats. The functions at the end put lines and verdicts
 * into words.
 */
#include "intake/raw_lines.h"

#include <algorithm>
#include <cstring>

namespace veltora {
namespace {

constexpr std::string_view kMarker = "RX: ";
// The most bytes of a marker that can end one piece while its rest is still to come.
constexpr std::size_t kTailBytes = kMarker.size() - 1;

}  // namespace

// One slot more than lines held: the line being received has a slot of its own.
RawLines::RawLines() : m_slots(kLines + 1) {}

// The piece must lie within one line, with a LF only as its last byte: the slot and the marker
// state belong to the current line alone.
void RawLines::Append(std::string_view piece) noexcept {
    if (piece.empty()) return;
    Slot& slot = m_slots[m_next];
    // Bytes past the limit are counted but not stored: with 190 kept, a piece of 30 adds 10 to the
    // slot and 30 to length.
    const std::size_t copied = std::min(kKeptBytes - slot.kept, piece.size());
    std::memcpy(slot.bytes + slot.kept, piece.data(), copied);
    slot.kept = static_cast<std::uint16_t>(slot.kept + copied);
    slot.length += static_cast<std::int64_t>(piece.size());

    // A straddling marker has at most three bytes on either side, so six are enough to search.
    // With "R" in the tail and "X: 1" arriving, the joined "RX: " is found here, while the search
    // of the piece alone would miss it.
    if (!m_marker && m_tailSize != 0) {
        // The line's last bytes before the piece and its first few: a marker may straddle.
        char joined[2 * kTailBytes];
        const std::size_t front = std::min(kTailBytes, piece.size());
        std::memcpy(joined, m_tail, m_tailSize);
        std::memcpy(joined + m_tailSize, piece.data(), front);
        m_marker =
            std::string_view(joined, m_tailSize + front).find(kMarker) != std::string_view::npos;
    }
    if (!m_marker) m_marker = piece.find(kMarker) != std::string_view::npos;

    // When the LF comes as a piece of its own, the byte before it is found in the tail. The tail
    // can then be emptied, since no marker contains a LF.
    if (piece.back() == '\n') {
        // The line has its LF: only whether a CR stood before it is wanted from now on.
        m_crBeforeLF = piece.size() >= 2 ? piece[piece.size() - 2] == '\r'
                                         : m_tailSize != 0 && m_tail[m_tailSize - 1] == '\r';
        m_tailSize = 0;
    } else if (piece.size() >= kTailBytes) {
        std::memcpy(m_tail, piece.data() + piece.size() - kTailBytes, kTailBytes);
        m_tailSize = kTailBytes;
    } else {
        // Short: what the tail held, then the piece, of which the last three bytes stay.
        char joined[2 * kTailBytes];
        std::memcpy(joined, m_tail, m_tailSize);
        std::memcpy(joined + m_tailSize, piece.data(), piece.size());
        const std::size_t size = m_tailSize + piece.size();
        // A tail of "abR" followed by "X" becomes "bRX"; a tail of "R" followed by "X" is kept
        // whole as "RX".
        const std::size_t keep = std::min(size, kTailBytes);
        std::memcpy(m_tail, joined + size - keep, keep);
        m_tailSize = static_cast<std::uint8_t>(keep);
    }
}

// A null verdict means that the line ends no report, so the marker flag decides between NotEnded
// and NoMarker.
void RawLines::EndLine(const ReportVerdict* verdict) noexcept {
    Slot& slot = m_slots[m_next];
    if (verdict != nullptr) {
        slot.verdict = *verdict;
        slot.crBeforeLF = false;
    } else {
        slot.verdict = ReportVerdict{m_marker ? LineVerdict::NotEnded : LineVerdict::NoMarker};
        slot.crBeforeLF = m_crBeforeLF;
        if (!m_marker) ++m_noMarker;
    }
    ++m_ended;
    // No division on every line: the ring wraps by a comparison.
    if (++m_next == m_slots.size()) m_next = 0;
    // Once the ring is full, m_next stands on the oldest line, which is given up for the new one;
    // the spare slot is why kLines ended lines still remain.
    if (m_held < kLines) ++m_held;
    // The slot's old verdict and crBeforeLF are left in place until this line ends; Current covers
    // them until then.
    Slot& next = m_slots[m_next];
    next.kept = 0;
    next.length = 0;
    m_marker = false;
    m_afterLF = false;
    m_crBeforeLF = false;
    m_tailSize = 0;
}

// A line is not ended at its LF, because a CR that belongs to it may come in the next call.
// "ab\n\rcd\nef" gives "ab\n\r", then "cd\n" once the "e" is seen, and leaves "ef" as the current
// line.
void RawLines::Take(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    const std::size_t n = bytes.size();
    while (pos < n) {
        if (m_afterLF) {
            if (bytes[pos] == '\r') {
                Append(bytes.substr(pos, 1));
                ++pos;
                EndLine(nullptr);
                continue;
            }
            // The position does not move here: the same byte now begins the next line.
            EndLine(nullptr);  // a lone LF ended it
        }
        const void* hit = std::memchr(bytes.data() + pos, '\n', n - pos);
        const std::size_t end =
            hit == nullptr
                ? n
                : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) + 1;
        Append(bytes.substr(pos, end - pos));
        pos = end;
        m_afterLF = hit != nullptr;
    }
}

void RawLines::EndReport(std::string_view bytes, ReportVerdict verdict) noexcept {
    // Without this test, size() - 1 would wrap around for an empty view.
    if (bytes.empty()) return;
    // Everything before the report's CR, whose LF then waits for it.
    Take(bytes.substr(0, bytes.size() - 1));
    // The CR is kept from Take, which would end the line without the report's verdict. If the
    // report had lone LFs inside it, Take has already ended those earlier lines on their text
    // alone, and only this last one gets the verdict.
    Append(bytes.substr(bytes.size() - 1));
    EndLine(&verdict);
}

RawLines::Line RawLines::Read(const Slot& slot, LineVerdict verdict) const noexcept {
    Line line;
    line.bytes = std::string_view(slot.bytes, slot.kept);
    line.length = slot.length;
    line.verdict = slot.verdict;
    line.verdict.verdict = verdict;
    line.crBeforeLF = slot.crBeforeLF;
    return line;
}

RawLines::Line RawLines::At(std::size_t index) const noexcept {
    const std::size_t count = m_slots.size();
    // The oldest line lies m_held slots behind m_next; adding count first keeps the unsigned sum
    // from going below zero. With 501 slots, m_next 3 and 500 held, index 0 reads slot 4 and index
    // 499 slot 2. The index must be below size().
    const Slot& slot = m_slots[(m_next + count - m_held + index) % count];
    return Read(slot, slot.verdict.verdict);
}

// The slot may still carry the verdict of the line it held before, so each verdict field is
// overwritten in the copy returned.
RawLines::Line RawLines::Current() const noexcept {
    Line line = Read(m_slots[m_next], LineVerdict::Open);
    line.verdict.notNumbers = 0;
    line.verdict.outOfRange = 0;
    line.crBeforeLF = false;
    return line;
}

std::string EscapeLine(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and could not index kHex; as
        // unsigned, 0xE9 gives "\xe9".
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7E) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        }
    }
    return text;
}

namespace {

// "field 2, field 4 not a number"-style parts for the fields set in `mask`.
void AppendFields(std::string& text, std::uint8_t mask, const char* what) {
    if (mask == 0) return;
    // The text must not be empty, as back() is read. The caller's "dropped: " ends in a space, so
    // only a second group gets the separator: masks 2 and 4 give "dropped: field 2 not a number;
    // field 3 out of range".
    if (text.back() != ' ') text += "; ";
    bool first = true;
    // Clearing the lowest set bit leaves something only when more than one field is marked.
    text += mask & (mask - 1) ? "fields " : "field ";
    for (int k = 0; k < 4; ++k) {
        if ((mask & (1U << k)) == 0) continue;
        if (!first) text += ", ";
        text += static_cast<char>('1' + k);
        first = false;
    }
    text += what;
}

}  // namespace

std::string VerdictText(const RawLines::Line& line) {
    switch (line.verdict.verdict) {
        case LineVerdict::Open:
            return "not ended yet";
        case LineVerdict::Accepted:
            return "accepted";
        case LineVerdict::NoMarker:
            return "dropped: no \"RX: \"";
        case LineVerdict::NotEnded:
            // Its report runs on into the next line.
            return line.crBeforeLF ? "not ended: CR LF instead of LF CR"
                                   : "not ended: LF without CR";
        case LineVerdict::NotFourFields:
            return "dropped: not four fields";
        case LineVerdict::TooLong:
            return "dropped: longer than 65,536 characters";
        case LineVerdict::BadFields: {
            std::string text = "dropped: ";
            AppendFields(text, line.verdict.notNumbers, " not a number");
            AppendFields(text, line.verdict.outOfRange, " out of range");
            return text;
        }
    }
    return {};
}

}  // namespace veltora
