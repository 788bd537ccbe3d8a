// The cost of one receive tick after a long run of input that never completes a report.
// The intake keeps only what a later report can still use, so the tick after 256 MiB must
// cost what the tick after 1 MiB costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "packet_intake.h"
#include "test_support.h"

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

void BM_TickAfterHostile(benchmark::State& state, Hostile kind, std::uint64_t bytes) {
    const Prepared& prepared = PreparedAfter(kind, bytes);
    const PacketIntake& base = *prepared.intake;
    if (base.sBuffer().size() != static_cast<std::int64_t>(prepared.fed)) {
        state.SkipWithError("the buffer does not count every byte fed");
        return;
    }

    // Every timed tick runs on a copy of the prepared state that has taken at most a few
    // ticks since, so the state stays within a few KiB of the size named.
    constexpr std::size_t kCopies = 64;
    constexpr std::size_t kTicksPerCopy = 4;
    std::array<std::string, kTicksPerCopy> ticks;
    for (std::size_t j = 0; j < kTicksPerCopy; ++j) {
        ticks[j] = HostileBytes(kind, prepared.fed + j * kTickBytes, kTickBytes);
    }
    std::vector<std::optional<PacketIntake>> copies(kCopies);
    std::vector<FakeLink> links(kCopies);
    std::size_t next = kCopies * kTicksPerCopy;

    for (auto _ : state) {
        if (next == kCopies * kTicksPerCopy) {
            state.PauseTiming();
            for (auto& copy : copies) copy.emplace(base);
            next = 0;
            state.ResumeTiming();
        }
        const std::size_t c = next % kCopies;
        links[c].Receive(ticks[next / kCopies]);
        auto tick = copies[c]->CheckBuffer(links[c], false);
        benchmark::DoNotOptimize(tick);
        ++next;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTickBytes));
    state.counters["held_bytes"] = static_cast<double>(copies[0]->sBuffer().HeldBytes());
    state.counters["buffer_MiB"] =
        static_cast<double>(copies[0]->sBuffer().size()) / (1024.0 * 1024.0);
}

constexpr std::uint64_t kMiB = 1 << 20;
BENCHMARK_CAPTURE(BM_TickAfterHostile, no_marker_1MiB, Hostile::NoMarker, 1 * kMiB);
BENCHMARK_CAPTURE(BM_TickAfterHostile, no_marker_256MiB, Hostile::NoMarker, 256 * kMiB);
BENCHMARK_CAPTURE(BM_TickAfterHostile, crlf_1MiB, Hostile::CrLf, 1 * kMiB);
BENCHMARK_CAPTURE(BM_TickAfterHostile, crlf_256MiB, Hostile::CrLf, 256 * kMiB);

}  // namespace
}  // namespace veltora::bench
