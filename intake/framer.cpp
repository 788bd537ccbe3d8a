#include "intake/framer.h"

#include <algorithm>
#include <cstring>

namespace veltora {
namespace {

constexpr std::string_view kMarker = "RX: ";
constexpr std::size_t kTailBytes = kMarker.size() - 1;

}  // namespace

void Framer::Feed(std::string_view read) noexcept {
    m_read = read;
    m_pos = 0;
}

void Framer::StartPayload(std::size_t pos, std::size_t payloadStart) {
    m_scanned += static_cast<std::int64_t>(payloadStart - pos);
    m_tail.clear();
    m_phase = Phase::Payload;
    m_payload.clear();
    m_payloadLength = 0;
    m_commas = 0;
    m_kept = true;
    m_afterLF = false;
}

void Framer::CarryRest(std::string_view seg) {
    m_scanned += static_cast<std::int64_t>(seg.size());
    m_payloadLength += static_cast<std::int64_t>(seg.size());
    m_afterLF = seg.back() == '\n';
    if (!m_kept) return;
    m_commas += std::count(seg.begin(), seg.end(), ',');
    // A LF at the end may still be the start of the terminator.
    const std::int64_t length = m_payloadLength - (m_afterLF ? 1 : 0);
    if (m_commas > 3 || length > static_cast<std::int64_t>(kMaxPayload)) {
        // It can only be dropped now: count it, do not keep it.
        m_kept = false;
        m_payload.clear();
        m_payload.shrink_to_fit();
    } else {
        m_payload.append(seg);
    }
}

std::optional<Framer::Report> Framer::UsedUp() noexcept {
    // Nothing of the read is looked at again: do not keep a view of it.
    m_read = {};
    m_pos = 0;
    return std::nullopt;
}

std::optional<Framer::Report> Framer::Next() {
    if (m_handedOut) {
        m_payload.clear();
        m_handedOut = false;
    }
    const std::string_view data = m_read;
    const std::size_t n = data.size();
    // A local position keeps the scan in registers; m_pos is brought up to date whenever a
    // report is handed out.
    std::size_t pos = m_pos;
    while (pos < n) {
        if (m_phase == Phase::Hunting) {
            std::size_t payloadStart = std::string_view::npos;
            if (!m_tail.empty()) {
                // A marker may straddle the previous bytes and these.
                char joined[2 * kTailBytes];
                const std::size_t t = m_tail.size();
                const std::size_t more = std::min(kTailBytes, n - pos);
                std::memcpy(joined, m_tail.data(), t);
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
                m_scanned += static_cast<std::int64_t>(n - pos);
                if (n - pos >= kTailBytes) {
                    m_tail.assign(data.substr(n - kTailBytes));
                } else {
                    m_tail.append(data.substr(pos));
                    if (m_tail.size() > kTailBytes) m_tail.erase(0, m_tail.size() - kTailBytes);
                }
                return UsedUp();
            }
            StartPayload(pos, payloadStart);
            pos = payloadStart;
            continue;
        }

        // Payload: find the LF CR terminator, which may straddle two reads.
        std::size_t cr = std::string_view::npos;
        if (m_afterLF && data[pos] == '\r') {
            cr = pos;
        } else {
            std::size_t q = pos;
            while (q < n) {
                const void* hit = std::memchr(data.data() + q, '\n', n - q);
                if (hit == nullptr) break;
                const auto lf =
                    static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
                if (lf + 1 < n && data[lf + 1] == '\r') {
                    cr = lf + 1;
                    break;
                }
                q = lf + 1;
            }
        }
        if (cr == std::string_view::npos) {
            CarryRest(data.substr(pos));
            return UsedUp();
        }

        // A complete report: everything up to and including the CR is consumed.
        const std::string_view seg = data.substr(pos, cr - pos);  // ends with the LF
        const std::int64_t length = m_payloadLength + static_cast<std::int64_t>(seg.size()) - 1;
        const bool carried = m_payloadLength > 0;
        const bool dropped = !m_kept || length > static_cast<std::int64_t>(kMaxPayload);
        Report report{dropped ? Kind::Dropped : Kind::Payload,
                      {},
                      length > static_cast<std::int64_t>(kMaxPayload)};
        if (!dropped) {
            if (carried) {
                m_payload.append(seg);
                m_payload.pop_back();
                report.payload = m_payload;
                m_handedOut = true;
            } else {
                report.payload = seg.substr(0, seg.size() - 1);
            }
        }
        m_pos = cr + 1;
        m_phase = Phase::Hunting;
        m_scanned = 0;
        m_payloadLength = 0;
        m_afterLF = false;
        if (!m_handedOut) m_payload.clear();
        return report;
    }
    return UsedUp();
}

}  // namespace veltora
