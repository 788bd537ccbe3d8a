#include "intake/packet_intake.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "tags/number_text.h"

namespace veltora {
namespace {

constexpr std::string_view kMarker = "RX: ";
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kInt16Max = std::numeric_limits<std::int16_t>::max();
// Pending input is moved to the front once this much of it has been consumed.
constexpr std::size_t kCompactAt = 64 * 1024;

template <typename T>
void AppendNumber(std::string& out, T value) {
    char buf[32];
    std::to_chars_result res{};
    if constexpr (std::is_floating_point_v<T>) {
        res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    } else {
        res = std::to_chars(buf, buf + sizeof buf, value);
    }
    out.append(buf, res.ptr);
}

}  // namespace

std::int64_t ReceiveBuffer::size() const noexcept {
    return m_scanned + static_cast<std::int64_t>(m_pending.size() - m_pendingPos);
}

std::size_t ReceiveBuffer::HeldBytes() const noexcept {
    return (m_pending.size() - m_pendingPos) + m_tail.size() + m_payload.size();
}

PacketIntake::PacketIntake(Clock& clock, PacketLog log) : m_clock(clock), m_log(std::move(log)) {}

void PacketIntake::dbBuildRS(std::size_t maxRows) { m_rsTags = TagTable(maxRows); }

std::string PacketIntake::StatusText() const { return StatusText(m_sBuffer.size()); }

std::string PacketIntake::StatusText(std::int64_t bufferLength) const {
    std::string text = "Packets: ";
    AppendNumber(text, m_dPackets);
    text += "\r\nData: ";
    AppendNumber(text, bufferLength);
    text += "\r\nErrors: ";
    AppendNumber(text, m_lErrors);
    return text;
}

std::optional<std::string> PacketIntake::CheckTags() {
    return m_rsTags.CheckTags(HeldToSecond(m_clock.Now().monotonicMs));
}

PacketIntake::Tick PacketIntake::CheckBuffer(SerialLink& link, bool log) {
    Tick tick;
    if (link.InBufferCount() < 1) return tick;
    const std::string input = link.Input();
    ReceiveBuffer& b = m_sBuffer;

    const bool fromPending = b.m_pendingPos < b.m_pending.size();
    if (fromPending) {
        if (b.m_pendingPos >= kCompactAt && b.m_pendingPos * 2 >= b.m_pending.size()) {
            b.m_pending.erase(0, b.m_pendingPos);
            b.m_pendingPos = 0;
        }
        b.m_pending += input;
    }
    // Input not yet moved into the buffer still counts towards its length.
    tick.status = StatusText(b.size() + (fromPending ? 0 : static_cast<std::int64_t>(input.size())));

    if (fromPending) {
        b.m_pendingPos = Scan(b.m_pending, b.m_pendingPos, log, tick);
    } else {
        const std::size_t end = Scan(input, 0, log, tick);
        if (end < input.size()) b.m_pending.assign(input, end);
        b.m_pendingPos = 0;
    }
    if (b.m_pendingPos == b.m_pending.size()) {
        b.m_pending.clear();
        b.m_pendingPos = 0;
        if (b.m_pending.capacity() > kCompactAt) b.m_pending.shrink_to_fit();
    }
    return tick;
}

std::size_t PacketIntake::Scan(std::string_view data, std::size_t pos, bool& log, Tick& tick) {
    ReceiveBuffer& b = m_sBuffer;
    const std::size_t n = data.size();
    while (pos < n) {
        if (b.m_phase == ReceiveBuffer::Phase::Hunting) {
            std::size_t payloadStart = std::string_view::npos;
            if (!b.m_tail.empty()) {
                // A marker may straddle the previous bytes and these.
                char joined[6];
                const std::size_t t = b.m_tail.size();
                const std::size_t more = std::min<std::size_t>(3, n - pos);
                std::memcpy(joined, b.m_tail.data(), t);
                std::memcpy(joined + t, data.data() + pos, more);
                const auto j = std::string_view(joined, t + more).find(kMarker);
                if (j != std::string_view::npos) payloadStart = pos + (j + kMarker.size() - t);
            }
            if (payloadStart == std::string_view::npos) {
                const auto p = data.find(kMarker, pos);
                if (p != std::string_view::npos) payloadStart = p + kMarker.size();
            }
            if (payloadStart == std::string_view::npos) {
                // No marker: only the length and the last three bytes matter.
                b.m_scanned += static_cast<std::int64_t>(n - pos);
                if (n - pos >= 3) {
                    b.m_tail.assign(data.substr(n - 3));
                } else {
                    b.m_tail.append(data.substr(pos));
                    if (b.m_tail.size() > 3) b.m_tail.erase(0, b.m_tail.size() - 3);
                }
                return n;
            }
            b.m_scanned += static_cast<std::int64_t>(payloadStart - pos);
            b.m_tail.clear();
            b.m_phase = ReceiveBuffer::Phase::Payload;
            b.m_payload.clear();
            b.m_payloadLength = 0;
            b.m_commas = 0;
            b.m_kept = true;
            b.m_afterLF = false;
            pos = payloadStart;
            continue;
        }

        // Payload: find the LF CR terminator, which may straddle two reads.
        std::size_t cr = std::string_view::npos;
        if (b.m_afterLF && data[pos] == '\r') {
            cr = pos;
        } else {
            std::size_t q = pos;
            while (q < n) {
                const void* hit = std::memchr(data.data() + q, '\n', n - q);
                if (hit == nullptr) break;
                const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
                if (lf + 1 < n && data[lf + 1] == '\r') {
                    cr = lf + 1;
                    break;
                }
                q = lf + 1;
            }
        }

        if (cr == std::string_view::npos) {
            const std::string_view seg = data.substr(pos);
            b.m_scanned += static_cast<std::int64_t>(seg.size());
            b.m_payloadLength += static_cast<std::int64_t>(seg.size());
            b.m_afterLF = seg.back() == '\n';
            if (b.m_kept) {
                b.m_commas += std::count(seg.begin(), seg.end(), ',');
                const std::int64_t length = b.m_payloadLength - (b.m_afterLF ? 1 : 0);
                if (b.m_commas > 3 || length > static_cast<std::int64_t>(kMaxPayload)) {
                    // It can only be dropped now: count it, do not keep it.
                    b.m_kept = false;
                    b.m_payload.clear();
                    b.m_payload.shrink_to_fit();
                } else {
                    b.m_payload.append(seg);
                }
            }
            return n;
        }

        // A complete report: everything up to and including the CR leaves the buffer.
        const std::string_view seg = data.substr(pos, cr - pos);  // ends with the LF
        const std::int64_t length = b.m_payloadLength + static_cast<std::int64_t>(seg.size()) - 1;
        const bool carried = b.m_payloadLength > 0;
        bool dropped = !b.m_kept || length > static_cast<std::int64_t>(kMaxPayload);
        std::string_view payload;
        if (!dropped) {
            if (carried) {
                b.m_payload.append(seg);
                b.m_payload.pop_back();
                payload = b.m_payload;
            } else {
                payload = seg.substr(0, seg.size() - 1);
            }
        }
        pos = cr + 1;
        b.m_phase = ReceiveBuffer::Phase::Hunting;
        b.m_scanned = 0;
        b.m_payloadLength = 0;
        b.m_afterLF = false;
        const Outcome outcome = Consume(payload, dropped, log, tick);
        b.m_payload.clear();
        if (outcome == Outcome::Stop) return pos;
    }
    return pos;
}

PacketIntake::Outcome PacketIntake::Consume(std::string_view payload, bool dropped, bool& log,
                                            Tick& tick) {
    if (dropped) return Outcome::Stop;
    PacketFields fields;
    fields.Payload = payload;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto comma = payload.find(',', begin);
        if ((k < 3) == (comma == std::string_view::npos)) return Outcome::Stop;  // not 4 pieces
        fields.Texts[k] = payload.substr(begin, k < 3 ? comma - begin : std::string_view::npos);
        begin = comma + 1;
    }

    const auto tag = RoundToRange(ParseNumber(fields.Texts[0]), kInt64Min, kInt64Max);
    const auto frame = RoundToRange(ParseNumber(fields.Texts[1]), kInt64Min, kInt64Max);
    const auto strength = RoundToRange(ParseNumber(fields.Texts[2]), kInt16Min, kInt16Max);
    const auto flags = RoundToRange(ParseNumber(fields.Texts[3]), kInt16Min, kInt16Max);
    const int bad = !tag + !frame + !strength + !flags;
    if (bad > 0) {
        m_lErrors += bad;
        return Outcome::Continue;
    }
    fields.TagID = *tag;
    fields.Frame = *frame;
    fields.Strength = static_cast<std::int16_t>(*strength);
    fields.Flags = static_cast<std::int16_t>(*flags);

    m_dPackets += 1.0;
    const ClockReading now = m_clock.Now();
    if (log) {
        std::string failure = m_log.LogPacket(payload, now.wallMs);
        if (!failure.empty()) {
            tick.logFailure = std::move(failure);
            log = false;
        }
    }
    for (const PacketObserver& observer : m_observers) observer(fields, now);
    m_rsTags.RecordPacket(fields, HeldToSecond(now.monotonicMs));
    return Outcome::Continue;
}

}  // namespace veltora
