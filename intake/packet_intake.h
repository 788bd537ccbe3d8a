#pragma once
// The receive tick: cuts the reader's reports out of the byte stream, tests and counts
// them, logs them and applies them to the tag table.
//
// A report is the marker "RX: ", four fields separated by ",", and the terminator LF CR
// (line feed, then carriage return; CR LF does not end a report); intake/framer.h cuts
// them out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/clock.h"
#include "intake/framer.h"
#include "intake/raw_lines.h"
#include "intake/serial_link.h"
#include "log/packet_log.h"
#include "tags/packet_fields.h"
#include "tags/tag_table.h"

namespace veltora {

class PacketIntake {
public:
    // What one receive tick produced for the window.
    struct Tick {
        std::optional<std::string> status;      // the receive status text, when published
        std::optional<std::string> logFailure;  // set when logging failed and switched off
    };
    // Told of every accepted packet with the clock reading it was accepted at.
    using PacketObserver = std::function<void(const PacketFields&, const ClockReading&)>;
    // Told of every accepted packet that has a row in the tag table, once it is recorded
    // there, with the row's place in rsTags().Rows(): an observer that keeps something per
    // row finds it without a lookup of its own.
    using RowObserver =
        std::function<void(const PacketFields&, const ClockReading&, std::size_t row)>;

    // `clock` must outlive the intake. `log` is where accepted packets go while logging.
    PacketIntake(Clock& clock, PacketLog log);

    // Replaces the tag table by a new empty one that holds at most `maxRows` rows.
    void dbBuildRS(std::size_t maxRows = kMaxTagRows);

    // The receive tick. Does nothing at all when the link has no byte waiting. Otherwise
    // takes every waiting byte and consumes every complete report they finish, in order.
    // A report whose payload does not split into exactly four fields (empty, cut short,
    // merged, or longer than kMaxPayload) is dropped, counted only in DroppedReports, and
    // parsing goes on with the next report. Every byte also goes to Lines(). A report whose fields
    // are not all numeric and in range adds one error per bad field and is skipped. Each accepted
    // report is counted, logged when `log` is true, and then recorded in the tag table. At the end
    // the tick publishes the status text from the values after its reports. A log failure is
    // returned once; logging is then off for the rest of the tick and the caller should switch its
    // flag off. Never fails otherwise.
    Tick CheckBuffer(SerialLink& link, bool log);

    // The receive tick on bytes handed over in pieces rather than read from a link, for a
    // driver that never holds a tick's bytes in one string: TakePiece for each piece in
    // order (`log` and `tick` as CheckBuffer keeps them), then EndTick. The outcome is
    // CheckBuffer's on the pieces joined; a tick without bytes must not be run at all.
    void TakePiece(std::string_view bytes, bool& log, Tick& tick);
    void EndTick(Tick& tick) const;

    // The tag tick at the clock's now; see TagTable::CheckTags.
    std::optional<TagSummary> CheckTags();
    // The same, written over `summary` in place; whether it differs from what `summary`
    // held, or nothing (and `summary` as it was) when the table has no rows. Without
    // `withText` the summary's text is left empty.
    std::optional<bool> CheckTags(TagSummary& summary, bool withText = true);

    // "Packets: N\r\nData: N\r\nErrors: N" from the current values.
    std::string StatusText() const;

    double dPackets() const noexcept { return m_dPackets; }
    std::int64_t lErrors() const noexcept { return m_lErrors; }
    // Reports dropped since the start because they had not exactly four fields (the
    // framer's over-long ones included). Not part of the status text.
    std::int64_t DroppedReports() const noexcept { return m_droppedReports; }
    // The last lines received with what became of each, and the count of lines that hold
    // no report marker (RawLines::NoMarkerLines). Not part of the status text.
    const RawLines& Lines() const noexcept { return m_lines; }
    // Whether Lines() takes the bytes (from the start: yes). A program that never shows
    // them (a replay) switches it off, since following every line costs the receive tick
    // a good part of its time at flood speed; Lines() then keeps what it had.
    void KeepLines(bool keep) noexcept { m_keepLines = keep; }
    // The received text not yet consumed: its size() and HeldBytes().
    const Framer& sBuffer() const noexcept { return m_sBuffer; }
    const TagTable& rsTags() const noexcept { return m_rsTags; }
    const PacketLog& Log() const noexcept { return m_log; }

    // Adds an observer, called for every accepted packet after it was logged and before it
    // is recorded, in the order the observers were added.
    void AddPacketObserver(PacketObserver observer) { m_observers.push_back(std::move(observer)); }
    // Adds a row observer, called after the packet observers and the tag table, in the
    // order the row observers were added. A packet the full table passed over reaches none.
    void AddRowObserver(RowObserver observer) { m_rowObservers.push_back(std::move(observer)); }

private:
    // Tests, counts, logs and records one payload; a payload without four fields is dropped.
    // Returns what became of it.
    ReportVerdict Consume(std::string_view payload, bool& log, Tick& tick);

    Clock& m_clock;
    PacketLog m_log;
    Framer m_sBuffer;
    double m_dPackets = 0.0;
    std::int64_t m_lErrors = 0;
    std::int64_t m_droppedReports = 0;
    RawLines m_lines;
    bool m_keepLines = true;
    TagTable m_rsTags;
    std::vector<PacketObserver> m_observers;
    std::vector<RowObserver> m_rowObservers;
};

}  // namespace veltora
