#pragma once
// Cuts the reader's reports out of the byte stream.
//
// A report is the marker "RX: ", a payload, and the terminator LF CR (line feed, then
// carriage return; CR LF does not end a report). Text before a marker goes with the report
// that follows it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora {

// Payloads longer than this can only be dropped, so they are counted, not kept.
inline constexpr std::size_t kMaxPayload = 65536;

// A streaming framer: handed each read in turn, it gives back what it cut out of it, one
// report at a time. Between reads it keeps only the bytes of the one incomplete report
// (at most kMaxPayload + a few) and the last three bytes of text without a marker (a
// marker may start there); everything else not yet consumed is counted, not kept.
class Framer {
public:
    enum class Kind : std::uint8_t {
        // `payload` is the text between the marker and the terminator, whatever its fields:
        // the caller judges them.
        Payload,
        // The payload was longer than kMaxPayload, or it was carried over reads and had
        // more than three commas: it can never give four fields, so its bytes were counted,
        // not kept.
        Dropped,
    };
    struct Report {
        Kind kind;
        // Valid until the next call of Next or Feed: a view into the read, or into the
        // framer's own carry buffer when the report spans reads. Empty when dropped.
        std::string_view payload;
        // Dropped for its length (longer than kMaxPayload) rather than its commas.
        bool tooLong = false;
    };

    // Hands over the next read. The bytes must stay in place until Next returns nothing.
    // Call it only once Next has returned nothing for the previous read: whatever of that
    // read was not yet taken is not looked at again.
    void Feed(std::string_view read) noexcept;

    // The next report completed by the current read, or nothing when the rest of the read
    // holds no complete report (that rest is then held or counted, and the read is used up).
    // Throws nothing but std::bad_alloc, when the carry buffer cannot grow.
    std::optional<Report> Next();

    // Right after Next returned a report: how many bytes of the current read lie up to and
    // including that report's terminator. Meaningless once Next has returned nothing.
    std::size_t Consumed() const noexcept { return m_pos; }

    // Characters received and not yet consumed (after the last report taken), as if every
    // byte were kept: an incomplete report with the text before it, or text without a
    // marker. Bytes of the current read not yet scanned by Next are not counted.
    std::int64_t size() const noexcept { return m_scanned; }

    // Bytes actually held in memory between reads (for checking the memory bound).
    std::size_t HeldBytes() const noexcept { return m_tail.size() + m_payload.size(); }

private:
    enum class Phase : std::uint8_t { Hunting, Payload };

    // A marker ends at `payloadStart`; the bytes from `pos` to there are counted.
    void StartPayload(std::size_t pos, std::size_t payloadStart);
    // Takes `seg`, the rest of the read, into the incomplete payload.
    void CarryRest(std::string_view seg);
    std::optional<Report> UsedUp() noexcept;

    std::string_view m_read;
    std::size_t m_pos = 0;

    Phase m_phase = Phase::Hunting;
    std::int64_t m_scanned = 0;  // bytes scanned since the last report taken
    std::string m_tail;          // Hunting: the last (up to 3) bytes, a marker may start there
    // Payload phase: the payload so far (kept only while it can still give four fields),
    // its length, its commas, and whether its last byte is a LF.
    std::string m_payload;
    std::int64_t m_payloadLength = 0;
    std::int64_t m_commas = 0;
    bool m_kept = true;
    bool m_afterLF = false;
    bool m_handedOut = false;  // m_payload was last handed out by Next
};

}  // namespace veltora
