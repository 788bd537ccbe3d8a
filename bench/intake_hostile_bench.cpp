// The cost of one receive tick after a long run of input that never completes a report.
// The intake keeps only what a later report can still use, so the tick after 256 MiB must
// cost what the tick after 1 MiB costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "intake/packet_intake.h"
#include "tests/support/test_support.h"

namespace veltora::bench {
namespace {

using veltora::testing::FakeClock;
using veltora::testing::FakeLink;

// An intake that has taken `bytes` of the `kind` stream, fed in large reads.
struct Prepared {
    FakeClock clock;
    std::unique_ptr<PacketIntake> intake;
    std::uint64_t fed = 0;
};

const Prepared& PreparedAfter(Hostile kind, std::uint64_t bytes) {
    // Built once per process: the 256 MiB state takes a while, and Google Benchmark calls
    // the benchmark function several times.
    static std::map<std::pair<Hostile, std::uint64_t>, std::unique_ptr<Prepared>> cache;
    auto& slot = cache[{kind, bytes}];
    if (slot) return *slot;
    slot = std::make_unique<Prepared>();
    Prepared& p = *slot;
    p.intake = std::make_unique<PacketIntake>(p.clock, PacketLog(""));
    constexpr std::size_t kRead = 4 << 20;
    FakeLink link;
    while (p.fed < bytes) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRead, bytes - p.fed));
        link.Receive(HostileBytes(kind, p.fed, n));
        p.intake->CheckBuffer(link, false);
        p.fed += n;
    }
    return p;
}

// Copies of one prepared state, each taking at most a few ticks before all are made again,
// so every timed tick runs within a few KiB of the size named.
class TickRunner {
public:
    static constexpr std::size_t kCopies = 64;
    static constexpr std::size_t kTicksPerCopy = 4;

    TickRunner(Hostile kind, const Prepared& prepared)
        : m_base(*prepared.intake), m_copies(kCopies), m_links(kCopies) {
        for (std::size_t j = 0; j < kTicksPerCopy; ++j) {
            m_ticks[j] = HostileBytes(kind, prepared.fed + j * kTickBytes, kTickBytes);
        }
    }
    void Refresh() {
        for (auto& copy : m_copies) copy.emplace(m_base);
        m_next = 0;
    }
    // One tick on each copy, all copies getting their next tick's bytes.
    void TickAll() {
        const std::string& bytes = m_ticks[m_next++];
        for (std::size_t c = 0; c < kCopies; ++c) {
            m_links[c].Receive(bytes);
            auto tick = m_copies[c]->CheckBuffer(m_links[c], false);
            benchmark::DoNotOptimize(tick);
        }
    }
    const PacketIntake& Copy() const { return *m_copies[0]; }

private:
    const PacketIntake& m_base;
    std::array<std::string, kTicksPerCopy> m_ticks;
    std::vector<std::optional<PacketIntake>> m_copies;
    std::vector<FakeLink> m_links;
    std::size_t m_next = 0;
};

// One tick after 1 MiB and one after 256 MiB of the same stream, timed in alternating
// batches within one run so that a busy machine slows both alike.
void BM_TickLateVsEarly(benchmark::State& state, Hostile kind) {
    constexpr std::uint64_t kMiB = 1 << 20;
    const Prepared& early = PreparedAfter(kind, 1 * kMiB);
    const Prepared& late = PreparedAfter(kind, 256 * kMiB);
    for (const Prepared* p : {&early, &late}) {
        if (p->intake->sBuffer().size() != static_cast<std::int64_t>(p->fed)) {
            state.SkipWithError("the buffer does not count every byte fed");
            return;
        }
    }
    TickRunner runners[2] = {TickRunner(kind, early), TickRunner(kind, late)};
    double seconds[2] = {0, 0};
    std::int64_t rounds = 0;

    for (auto _ : state) {
        double iteration = 0;
        for (auto& runner : runners) runner.Refresh();
        for (std::size_t j = 0; j < TickRunner::kTicksPerCopy; ++j) {
            for (std::size_t k = 0; k < 2; ++k) {
                const std::size_t which = (k + j + static_cast<std::size_t>(rounds)) % 2;
                const auto start = std::chrono::steady_clock::now();
                runners[which].TickAll();
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                seconds[which] += took.count();
                iteration += took.count();
            }
        }
        ++rounds;
        state.SetIterationTime(iteration);
    }
    const double ticksEach = static_cast<double>(rounds) *
                             static_cast<double>(TickRunner::kCopies * TickRunner::kTicksPerCopy);
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * ticksEach) *
                            static_cast<std::int64_t>(kTickBytes));
    state.counters["early_ns"] = seconds[0] / ticksEach * 1e9;
    state.counters["late_ns"] = seconds[1] / ticksEach * 1e9;
    state.counters["late_vs_early"] = seconds[1] / seconds[0];
    state.counters["late_held_bytes"] =
        static_cast<double>(runners[1].Copy().sBuffer().HeldBytes());
    state.counters["late_buffer_MiB"] =
        static_cast<double>(runners[1].Copy().sBuffer().size()) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_TickLateVsEarly, no_marker, Hostile::NoMarker)->UseManualTime();
BENCHMARK_CAPTURE(BM_TickLateVsEarly, crlf, Hostile::CrLf)->UseManualTime();

}  // namespace
}  // namespace veltora::bench
