#include "tools/sim/reader_traffic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace veltora::sim {
namespace {

constexpr int kMaxTags = 1'000'000;
constexpr std::string_view kMarker = "RX: ";
constexpr std::string_view kTerminator = "\n\r";

// Strength stays in a band a reader reports for tags within range.
constexpr int kStrengthLow = 5;
constexpr int kStrengthHigh = 120;
// A tag heard this long, on average, falls silent for a while (whatever its period).
constexpr double kMeanHeardMs = 150'000.0;
constexpr std::uint64_t kSilenceMinMs = 3500;  // longer than the monitor's three seconds
constexpr std::uint64_t kSilenceSpanMs = 4500;

// Bytes a garbled field may hold: none of them can be part of a number, a separator or a
// terminator, so a garbled report never passes for a valid one.
constexpr bool CanGarble(unsigned char c) {
    if (c >= '0' && c <= '9') return false;
    switch (c) {
        case '+':
        case '-':
        case '.':
        case 'e':
        case 'E':
        case ' ':
        case ',':
        case '\n':
        case '\r':
            return false;
        default:
            return true;
    }
}

void AppendNumber(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

std::uint64_t ReaderTraffic::Random() noexcept {
    // splitmix64: small, fast, and the same sequence on every library and platform.
    std::uint64_t z = (m_rng += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t ReaderTraffic::Below(std::uint64_t n) noexcept {
    return Random() % n;
}

bool ReaderTraffic::Chance(double percent) noexcept {
    if (percent <= 0.0) return false;
    const double u = static_cast<double>(Random() >> 11) * 0x1.0p-53;  // [0, 1)
    return u * 100.0 < percent;
}

std::int64_t ReaderTraffic::Between(std::int64_t low, std::int64_t high) noexcept {
    return low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(high - low) + 1));
}

ReaderTraffic::ReaderTraffic(const TrafficOptions& options) : m_options(options) {
    m_options.tags = std::clamp(m_options.tags, 1, kMaxTags);
    m_options.periodMs = std::max(m_options.periodMs, 1);
    m_options.badPercent =
        std::isnan(m_options.badPercent) ? 0.0 : std::clamp(m_options.badPercent, 0.0, 100.0);
    m_rng = m_options.seed;
    m_silencePercent = 100.0 * m_options.periodMs / kMeanHeardMs;
    m_options.stayMinMs = std::max<std::int64_t>(m_options.stayMinMs, 1);
    m_options.stayMaxMs = std::max(m_options.stayMaxMs, m_options.stayMinMs);
    m_options.awayMinMs = std::max<std::int64_t>(m_options.awayMinMs, 1);
    m_options.awayMaxMs = std::max(m_options.awayMaxMs, m_options.awayMinMs);

    const auto count = static_cast<std::size_t>(m_options.tags);
    m_tags.resize(count);
    std::unordered_set<std::int64_t> ids;
    for (TagState& tag : m_tags) {
        do {
            tag.id = static_cast<std::int64_t>(10'000 + Below(99'990'000));
        } while (!ids.insert(tag.id).second);
        tag.frame = static_cast<std::int64_t>(Below(50'000));
        tag.strength = kStrengthLow + static_cast<int>(Below(kStrengthHigh - kStrengthLow + 1));
        tag.offsetMs =
            static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(m_options.periodMs)));
        if (m_options.visits) {
            // Partway through a stay or an absence, so the tags do not all come at once.
            if (Below(2) == 0) {
                tag.leavesAtMs = Between(1, m_options.stayMaxMs);
            } else {
                tag.silentUntilMs = Between(1, m_options.awayMaxMs);
                tag.leavesAtMs =
                    tag.silentUntilMs + Between(m_options.stayMinMs, m_options.stayMaxMs);
            }
        }
    }
    m_order.resize(count);
    std::iota(m_order.begin(), m_order.end(), std::size_t{0});
    std::stable_sort(m_order.begin(), m_order.end(), [this](std::size_t a, std::size_t b) {
        return m_tags[a].offsetMs < m_tags[b].offsetMs;
    });
}

Report ReaderTraffic::Next() {
    for (;;) {
        const std::size_t index = m_order[m_position];
        const std::int64_t due = m_cycle * m_options.periodMs + m_tags[index].offsetMs;
        if (++m_position == m_order.size()) {
            m_position = 0;
            ++m_cycle;
        }
        TagState& tag = m_tags[index];
        // The tag sends every period, heard or not; a skipped frame is one the reader missed.
        tag.frame += Chance(1.0) ? 2 + static_cast<std::int64_t>(Below(3)) : 1;
        if (m_options.visits && due >= tag.leavesAtMs) {
            // The stay is over: away, then back for the next one.
            tag.silentUntilMs = due + Between(m_options.awayMinMs, m_options.awayMaxMs);
            tag.leavesAtMs = tag.silentUntilMs + Between(m_options.stayMinMs, m_options.stayMaxMs);
        }
        if (due < tag.silentUntilMs) continue;

        Report report;
        report.dueMs = due;
        if (m_options.silences && Chance(m_silencePercent)) {
            tag.silentUntilMs =
                due + static_cast<std::int64_t>(kSilenceMinMs + Below(kSilenceSpanMs));
        }
        tag.strength =
            std::clamp(tag.strength + static_cast<int>(Below(5)) - 2, kStrengthLow, kStrengthHigh);
        const int flags = Below(50) == 0 ? 1 << Below(4) : 0;
        Damage damage = Damage::None;
        if (Chance(m_options.badPercent)) damage = static_cast<Damage>(1 + Below(4));
        Compose(report.bytes, tag, flags, damage);
        report.intact = damage == Damage::None || damage == Damage::StrayBefore;
        ++m_sent;
        if (report.intact) ++m_intact;
        return report;
    }
}

void ReaderTraffic::Compose(std::string& out, const TagState& tag, int flags, Damage damage) {
    if (damage == Damage::StrayBefore) AppendStray(out);
    const std::size_t start = out.size();
    out += kMarker;
    AppendNumber(out, tag.id);
    out += ',';
    AppendNumber(out, tag.frame);
    out += ',';
    AppendNumber(out, tag.strength);
    out += ',';
    const std::size_t lastComma = out.size() - 1 - start;
    AppendNumber(out, flags);

    switch (damage) {
        case Damage::None:
        case Damage::StrayBefore:
            out += kTerminator;
            break;
        case Damage::CutShort: {
            // Keeps at least "R" and at most up to the last comma, so the fields never
            // come out whole; the terminator still arrives.
            out.resize(start + 1 + Below(lastComma + 1));
            out += kTerminator;
            break;
        }
        case Damage::Garbled: {
            // One byte of one field turns into something that is no digit.
            std::size_t fieldStart = start + kMarker.size();
            const std::uint64_t field = Below(4);
            for (std::uint64_t f = 0; f < field; ++f) fieldStart = out.find(',', fieldStart) + 1;
            std::size_t fieldEnd = out.find(',', fieldStart);
            if (fieldEnd == std::string::npos) fieldEnd = out.size();
            const std::size_t at = fieldStart + Below(fieldEnd - fieldStart);
            unsigned char c = 0;
            do {
                c = static_cast<unsigned char>(Random());
            } while (!CanGarble(c));
            out[at] = static_cast<char>(c);
            out += kTerminator;
            break;
        }
        case Damage::LostTerminator: {
            // Both bytes, or one of them.
            const std::uint64_t kept = Below(3);
            if (kept == 1) out += '\n';
            if (kept == 2) out += '\r';
            break;
        }
    }
}

void ReaderTraffic::AppendStray(std::string& out) {
    // Any byte value, but never a terminator, a marker, or a CR that could complete the LF
    // a report that lost its CR left behind: stray bytes alone neither end nor start a
    // report, so they cannot make a damaged report pass for a whole one.
    const std::size_t begin = out.size();
    const std::uint64_t count = 1 + Below(16);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto c = static_cast<char>(Random());
        const std::size_t n = out.size() - begin;
        if (c == '\r' && (n == 0 || out.back() == '\n')) c = 'x';
        if (c == ' ' && n >= 3 && out.compare(out.size() - 3, 3, "RX:") == 0) c = 'x';
        out += c;
    }
}

std::string Generate(const TrafficOptions& options, std::size_t bytes, std::uint64_t* intact) {
    ReaderTraffic traffic(options);
    std::string out;
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += traffic.Next().bytes;
    if (intact != nullptr) *intact = traffic.IntactSent();
    return out;
}

bool LeavesReportOpen(std::string_view bytes, bool openBefore) {
    const auto marker = bytes.rfind(kMarker);
    const auto terminator = bytes.rfind(kTerminator);
    if (marker == std::string_view::npos) return openBefore && terminator == std::string_view::npos;
    return terminator == std::string_view::npos || terminator < marker;
}

}  // namespace veltora::sim
