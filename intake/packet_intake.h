#pragma once
// The receive tick: cuts the reader's reports out of the byte stream, tests and counts
// them, logs them and applies them to the tag table.
//
// A report is the marker "RX: ", four fields separated by ",", and the terminator LF CR
// (line feed, then carriage return; CR LF does not end a report).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/clock.h"
#include "tags/packet_fields.h"
#include "log/packet_log.h"
#include "intake/serial_link.h"
#include "tags/tag_table.h"

namespace veltora {

// Payloads longer than this can only be dropped, so they are counted, not kept.
inline constexpr std::size_t kMaxPayload = 65536;

// The received text not yet consumed. It behaves as one string of every byte received
// since the last consumed report, but keeps only what a later report can still use: text
// before the first marker and payloads that can never split into four fields are counted,
// not held. Holds at most kMaxPayload + a few bytes beyond the input of ticks whose
// parsing stopped early.
class ReceiveBuffer {
public:
    // Number of characters in the buffer, as if every byte were kept.
    std::int64_t size() const noexcept;
    // Bytes actually held in memory (for checking the memory bound).
    std::size_t HeldBytes() const noexcept;

private:
    friend class PacketIntake;
    enum class Phase : std::uint8_t { Hunting, Payload };

    // Unscanned input left over from a tick whose parsing stopped early.
    std::string m_pending;
    std::size_t m_pendingPos = 0;

    Phase m_phase = Phase::Hunting;
    std::int64_t m_scanned = 0;  // bytes scanned since the last consumed report
    std::string m_tail;          // Hunting: the last (up to 3) bytes, a marker may start there
    // Payload phase: the payload so far (kept only while it can still give four fields),
    // its length, its commas, and whether its last byte is a LF.
    std::string m_payload;
    std::int64_t m_payloadLength = 0;
    std::int64_t m_commas = 0;
    bool m_kept = true;
    bool m_afterLF = false;
};

class PacketIntake {
public:
    // What one receive tick produced for the window.
    struct Tick {
        std::optional<std::string> status;       // the receive status text, when published
        std::optional<std::string> logFailure;   // set when logging failed and switched off
    };
    // Told of every accepted packet with the clock reading it was accepted at.
    using PacketObserver = std::function<void(const PacketFields&, const ClockReading&)>;

    // `clock` must outlive the intake. `log` is where accepted packets go while logging.
    PacketIntake(Clock& clock, PacketLog log);

    // Replaces the tag table by a new empty one that holds at most `maxRows` rows.
    void dbBuildRS(std::size_t maxRows = kMaxTagRows);

    // The receive tick. Does nothing at all when the link has no byte waiting. Otherwise
    // takes every waiting byte, publishes the status text (counters as before this tick's
    // reports, buffer length after the new bytes), then consumes complete reports from the
    // front of the buffer. A report whose fields are not all numeric and in range adds one
    // error per bad field and is skipped; a report that does not split into exactly four
    // fields is dropped and ends this tick's parsing (the rest waits for the next tick that
    // brings input). Each accepted report is counted, logged when `log` is true, and then
    // recorded in the tag table. A log failure is returned once; logging is then off for
    // the rest of the tick and the caller should switch its flag off.
    Tick CheckBuffer(SerialLink& link, bool log);

    // The tag tick at the clock's now; see TagTable::CheckTags.
    std::optional<std::string> CheckTags();

    // "Packets: N\r\nData: N\r\nErrors: N" from the current values.
    std::string StatusText() const;

    double dPackets() const noexcept { return m_dPackets; }
    std::int64_t lErrors() const noexcept { return m_lErrors; }
    const ReceiveBuffer& sBuffer() const noexcept { return m_sBuffer; }
    const TagTable& rsTags() const noexcept { return m_rsTags; }
    const PacketLog& Log() const noexcept { return m_log; }

    // Adds an observer, called for every accepted packet after it was logged and before it
    // is recorded, in the order the observers were added.
    void AddPacketObserver(PacketObserver observer) { m_observers.push_back(std::move(observer)); }

private:
    enum class Outcome : std::uint8_t { Continue, Stop };
    std::string StatusText(std::int64_t bufferLength) const;
    // Scans `data` from `pos`, consuming reports; returns where it stopped: the end of
    // `data`, or just after a report with the wrong number of fields, which ends the tick's
    // parsing.
    std::size_t Scan(std::string_view data, std::size_t pos, bool& log, Tick& tick);
    Outcome Consume(std::string_view payload, bool dropped, bool& log, Tick& tick);

    Clock& m_clock;
    PacketLog m_log;
    ReceiveBuffer m_sBuffer;
    double m_dPackets = 0.0;
    std::int64_t m_lErrors = 0;
    TagTable m_rsTags;
    std::vector<PacketObserver> m_observers;
};

}  // namespace veltora
