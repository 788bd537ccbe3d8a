// Peak resident memory while 1 GiB of input that never completes a report goes through the
// intake in 64 KiB reads. Run one benchmark per process (scripts/bench does), so the peak
// reported is that input's alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "bench/bench_support.h"
#include "intake/packet_intake.h"
#include "tests/test_support.h"

namespace veltora::bench {
namespace {

constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
constexpr std::size_t kRead = 64 * 1024;

void BM_HostileMemory(benchmark::State& state, Hostile kind) {
    const std::uint64_t before = PeakResidentBytes();
    // The stream repeats with a period that divides neither read, so each read starts
    // where the last one ended.
    const std::string source = HostileBytes(kind, 0, kRead + kCrLfLine.size());
    std::size_t maxHeld = 0;
    std::int64_t finalSize = 0;
    for (auto _ : state) {
        veltora::testing::FakeClock clock;
        veltora::testing::FakeLink link;
        PacketIntake intake(clock, PacketLog(""));
        for (std::uint64_t fed = 0; fed < kTotal; fed += kRead) {
            const auto skip = kind == Hostile::CrLf ? fed % kCrLfLine.size() : 0;
            link.Receive(std::string_view(source).substr(skip, kRead));
            intake.CheckBuffer(link, false);
            maxHeld = std::max(maxHeld, intake.sBuffer().HeldBytes());
        }
        finalSize = intake.sBuffer().size();
    }
    if (finalSize != static_cast<std::int64_t>(kTotal)) {
        state.SkipWithError("the buffer does not count every byte fed");
        return;
    }
    const std::uint64_t peak = PeakResidentBytes();
    constexpr double kMiB = 1024.0 * 1024.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTotal));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / kMiB;
    state.counters["max_held_bytes"] = static_cast<double>(maxHeld);
}
BENCHMARK_CAPTURE(BM_HostileMemory, no_marker, Hostile::NoMarker)->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileMemory, crlf, Hostile::CrLf)->Iterations(1);

}  // namespace
}  // namespace veltora::bench
