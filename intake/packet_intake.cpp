/*
 * Turns received bytes into counted, logged and tabled packets. TakePiece feeds the framer and
 * drains it until no complete report is left; an unfinished report stays in the framer for the
 * next piece. Consume splits and tests each payload, and only one that passes whole reaches the
 * log, the observers and the tag table, in that order. The counters run on from tick to tick, and
 * EndTick turns them into text, so it belongs after the last piece.
 */
#include "intake/packet_intake.h"

#include <charconv>
#include <limits>

#include "tags/number_text.h"

namespace veltora {
namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kInt16Max = std::numeric_limits<std::int16_t>::max();

template <typename T>
void AppendNumber(std::string& out, T value) {
    char buf[32];
    std::to_chars_result res{};
    // The packet count is a double; fixed format with no decimals keeps it a plain whole number,
    // where the shortest form could print 100000 as 1e+05.
    if constexpr (std::is_floating_point_v<T>) {
        res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    } else {
        res = std::to_chars(buf, buf + sizeof buf, value);
    }
    out.append(buf, res.ptr);
}

}  // namespace

PacketIntake::PacketIntake(Clock& clock, PacketLog log) : m_clock(clock), m_log(std::move(log)) {}

// Only the table is replaced: the counters, the unfinished report and the kept lines stay. Row
// numbers handed to row observers earlier refer to the old table.
void PacketIntake::dbBuildRS(std::size_t maxRows) {
    m_rsTags = TagTable(maxRows);
}

std::string PacketIntake::StatusText() const {
    std::string text = "Packets: ";
    AppendNumber(text, m_dPackets);
    text += "\r\nData: ";
    AppendNumber(text, m_sBuffer.size());
    text += "\r\nErrors: ";
    AppendNumber(text, m_lErrors);
    return text;
}

std::optional<TagSummary> PacketIntake::CheckTags() {
    return m_rsTags.CheckTags(HeldToSecond(m_clock.Now().monotonicMs));
}

std::optional<bool> PacketIntake::CheckTags(TagSummary& summary, bool withText) {
    return m_rsTags.CheckTags(HeldToSecond(m_clock.Now().monotonicMs), summary, withText);
}

PacketIntake::Tick PacketIntake::CheckBuffer(SerialLink& link, bool log) {
    Tick tick;
    // Returning here leaves tick.status unset, which tells the caller that no bytes came.
    if (link.InBufferCount() < 1) return tick;
    const std::string input = link.Input();
    // `log` is this call's own copy, so Consume can switch it off for the remaining reports; the
    // caller learns of it only through tick.logFailure.
    TakePiece(input, log, tick);
    EndTick(tick);
    return tick;
}

void PacketIntake::TakePiece(std::string_view bytes, bool& log, Tick& tick) {
    m_sBuffer.Feed(bytes);
    if (!m_keepLines) {
        while (const std::optional<Framer::Report> report = m_sBuffer.Next()) {
            if (report->kind == Framer::Kind::Payload) {
                Consume(report->payload, log, tick);
            } else {
                ++m_droppedReports;
            }
        }
        return;
    }
    std::size_t lined = 0;  // bytes of this piece the lines have had
    while (const std::optional<Framer::Report> report = m_sBuffer.Next()) {
        ReportVerdict verdict;
        if (report->kind == Framer::Kind::Payload) {
            verdict = Consume(report->payload, log, tick);
        } else {
            verdict.verdict = report->tooLong ? LineVerdict::TooLong : LineVerdict::NotFourFields;
            ++m_droppedReports;
        }
        // Consumed() serves as an offset into this piece. With reports ending at 20 and 41, the
        // lines get bytes 0 to 19, then 20 to 40, and the rest goes to Take below.
        const std::size_t end = m_sBuffer.Consumed();
        m_lines.EndReport(bytes.substr(lined, end - lined), verdict);
        lined = end;
    }
    m_lines.Take(bytes.substr(lined));
}

void PacketIntake::EndTick(Tick& tick) const {
    tick.status = StatusText();
}

ReportVerdict PacketIntake::Consume(std::string_view payload, bool& log, Tick& tick) {
    ReportVerdict verdict;
    PacketFields fields;
    fields.Payload = payload;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto comma = payload.find(',', begin);
        // The first three fields need a comma after them and the fourth must have none: "1,2,3"
        // fails at k = 2, "1,2,3,4,5" at k = 3.
        if ((k < 3) == (comma == std::string_view::npos)) {
            // Not four pieces: dropped.
            ++m_droppedReports;
            verdict.verdict = LineVerdict::NotFourFields;
            return verdict;
        }
        fields.Texts[k] = payload.substr(begin, k < 3 ? comma - begin : std::string_view::npos);
        begin = comma + 1;
    }

    std::optional<std::int64_t> values[4];
    constexpr std::int64_t kLow[4] = {kInt64Min, kInt64Min, kInt16Min, kInt16Min};
    constexpr std::int64_t kHigh[4] = {kInt64Max, kInt64Max, kInt16Max, kInt16Max};
    int bad = 0;
    // All four fields are tested even after a failure, so each bad one is counted. For
    // "7,abc,40000,0", field 2 sets notNumbers to 2, field 3 sets outOfRange to 4, and m_lErrors
    // grows by 2.
    for (std::size_t k = 0; k < 4; ++k) {
        const ParsedNumber number = ParseNumber(fields.Texts[k]);
        values[k] = RoundToRange(number, kLow[k], kHigh[k]);
        if (values[k]) continue;
        ++bad;
        // Which way it failed is for the Raw view only; both count as one error.
        auto& mask =
            number.status == NumberStatus::NotNumeric ? verdict.notNumbers : verdict.outOfRange;
        mask = static_cast<std::uint8_t>(mask | (1U << k));
    }
    if (bad > 0) {
        m_lErrors += bad;
        verdict.verdict = LineVerdict::BadFields;
        return verdict;
    }
    fields.TagID = *values[0];
    fields.Frame = *values[1];
    fields.Strength = static_cast<std::int16_t>(*values[2]);
    fields.Flags = static_cast<std::int16_t>(*values[3]);

    m_dPackets += 1.0;
    // One reading serves the log, the observers and the table, so they agree on the packet's time.
    const ClockReading now = m_clock.Now();
    if (log) {
        std::string failure = m_log.LogPacket(payload, now.wallMs);
        if (!failure.empty()) {
            tick.logFailure = std::move(failure);
            // Only logging stops; this packet still goes on to the observers and the table.
            log = false;
        }
    }
    for (const PacketObserver& observer : m_observers) observer(fields, now);
    const std::size_t row = m_rsTags.RecordPacket(fields, HeldToSecond(now.monotonicMs));
    if (row != kNoRow) {
        for (const RowObserver& observer : m_rowObservers) observer(fields, now, row);
    }
    return verdict;
}

}  // namespace veltora
