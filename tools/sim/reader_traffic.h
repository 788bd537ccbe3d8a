#pragma once
// The traffic of a simulated reader: reports in the reader's format ("RX: " tag "," frame
// "," strength "," flags, then LF CR), in the order and at the times a reader hearing a set
// of tags would send them, some of them damaged as a noisy line damages them. Plain C++,
// deterministic for a given seed, so tests and benchmarks get the same bytes every run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::sim {

struct TrafficOptions {
    int tags = 8;             // tags heard; at least 1
    int periodMs = 250;       // each tag reports this often; at least 1
    double badPercent = 0.0;  // share of reports damaged on the line, 0 to 100
    std::uint64_t seed = 1;
    bool silences = true;  // now and then a tag falls silent for a few seconds
    // Tags that come and go: each is there for a stretch of stayMinMs to stayMaxMs, then
    // away (sending nothing) for awayMinMs to awayMaxMs, over and over, each length drawn
    // anew; a tag starts there or away at random, partway through. Off: always there.
    bool visits = false;
    std::int64_t stayMinMs = 20'000;
    std::int64_t stayMaxMs = 300'000;
    std::int64_t awayMinMs = 15'000;
    std::int64_t awayMaxMs = 480'000;
};

// One transmission as it goes onto the line.
struct Report {
    std::int64_t dueMs = 0;  // when the reader sends it, in ms from the start
    std::string bytes;       // what goes onto the line (a damaged report, or stray bytes
                             // before an intact one, included)
    bool intact = false;     // the report itself arrives whole and valid. A damaged
                             // neighbour (one that lost its terminator) can still swallow
                             // it, so with damage the monitor may count fewer than this.
};

class ReaderTraffic {
public:
    // Options out of range are clamped into range.
    explicit ReaderTraffic(const TrafficOptions& options);

    // The next transmission, in order of due time (ties in tag order). Never ends.
    Report Next();

    std::uint64_t Sent() const noexcept { return m_sent; }
    std::uint64_t IntactSent() const noexcept { return m_intact; }

private:
    enum class Damage : std::uint8_t { None, CutShort, Garbled, LostTerminator, StrayBefore };
    struct TagState {
        std::int64_t id = 0;
        std::int64_t frame = 0;
        std::int64_t offsetMs = 0;       // when in each period the tag sends
        std::int64_t silentUntilMs = 0;  // not heard before this
        std::int64_t leavesAtMs = 0;     // with visits: the stay ends here
        int strength = 0;
    };

    std::uint64_t Random() noexcept;
    std::uint64_t Below(std::uint64_t n) noexcept;  // 0 .. n-1; n > 0
    bool Chance(double percent) noexcept;
    std::int64_t Between(std::int64_t low, std::int64_t high) noexcept;  // low .. high
    void Compose(std::string& out, const TagState& tag, int flags, Damage damage);
    void AppendStray(std::string& out);

    TrafficOptions m_options;
    double m_silencePercent = 0.0;  // chance that a heard report is the last before a silence
    std::uint64_t m_rng = 0;
    std::vector<TagState> m_tags;
    std::vector<std::size_t> m_order;  // tag indices by offset, ties in tag order
    std::size_t m_position = 0;        // next entry of m_order
    std::int64_t m_cycle = 0;          // periods gone by
    std::uint64_t m_sent = 0;
    std::uint64_t m_intact = 0;
};

// Whether the line is left inside a report once `bytes` have gone out after it, given
// whether it was before them: after a marker with no LF CR behind it. The next report
// sent then merges with the open one and is dropped with it, however whole it is.
bool LeavesReportOpen(std::string_view bytes, bool openBefore);

// Whole transmissions from a new ReaderTraffic until at least `bytes` bytes are out; for
// benchmarks and tests. `intact`, when given, receives the number of intact reports.
std::string Generate(const TrafficOptions& options, std::size_t bytes,
                     std::uint64_t* intact = nullptr);

}  // namespace veltora::sim
