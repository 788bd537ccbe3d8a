// Peak resident memory while 1 GiB of hostile input goes through the intake in 64 KiB
// reads: text that never completes a report, and reports with five fields, alone or
// between good ones; and what a tag table full of noise IDs costs. Run one benchmark per
// process (scripts/bench does), so the peak reported is that input's alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "bench/bench_support.h"
#include "intake/packet_intake.h"
#include "tags/tag_table.h"
#include "tests/support/test_support.h"

namespace veltora::bench {
namespace {

constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
constexpr std::size_t kRead = 64 * 1024;

void BM_HostileMemory(benchmark::State& state, Hostile kind) {
    const std::uint64_t before = PeakResidentBytes();
    const std::string_view period = HostilePeriod(kind);
    // The stream repeats with a period that divides no read, so each read starts where the
    // last one ended.
    const std::string source = HostileBytes(kind, 0, kRead + period.size());
    std::size_t maxHeld = 0;
    std::int64_t finalSize = 0;
    double packets = 0;
    for (auto _ : state) {
        veltora::testing::FakeClock clock;
        veltora::testing::FakeLink link;
        PacketIntake intake(clock, PacketLog(""));
        intake.dbBuildRS();
        for (std::uint64_t fed = 0; fed < kTotal; fed += kRead) {
            link.Receive(std::string_view(source).substr(fed % period.size(), kRead));
            intake.CheckBuffer(link, false);
            maxHeld = std::max(maxHeld, intake.sBuffer().HeldBytes());
        }
        finalSize = intake.sBuffer().size();
        packets = intake.dPackets();
    }
    // What the intake must have made of the stream: the bytes after the last terminator
    // still count, and every good report was taken.
    const std::string fed = HostileBytes(kind, kTotal - 2 * period.size(), 2 * period.size());
    const std::size_t lastEnd = fed.rfind("\n\r");
    const std::uint64_t rest = lastEnd == std::string::npos ? kTotal : fed.size() - lastEnd - 2;
    const double goodReports =
        kind == Hostile::Alternating ? static_cast<double>((kTotal - rest) / period.size()) : 0.0;
    if (finalSize != static_cast<std::int64_t>(rest) || packets != goodReports) {
        state.SkipWithError("the intake did not consume the stream as it should");
        return;
    }
    const std::uint64_t peak = PeakResidentBytes();
    constexpr double kMiB = 1024.0 * 1024.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTotal));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / kMiB;
    state.counters["max_held_bytes"] = static_cast<double>(maxHeld);
    state.counters["packets"] = packets;
}
BENCHMARK_CAPTURE(BM_HostileMemory, no_marker, Hostile::NoMarker)->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileMemory, crlf, Hostile::CrLf)->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileMemory, five_fields, Hostile::FiveFields)->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileMemory, alternating, Hostile::Alternating)->Iterations(1);

// A line whose tag IDs are noise: kMaxTagRows distinct IDs fill the table, then as many
// again are counted and not added. `oddText` writes every strength with a blank before it,
// so that each row's first sample keeps its exact text: the most a row can cost.
void BM_FullTableMemory(benchmark::State& state, bool oddText) {
    const std::uint64_t before = ResidentBytes();
    std::uint64_t filled = 0;
    std::uint64_t peak = 0;
    std::size_t rows = 0;
    std::int64_t unadded = 0;
    for (auto _ : state) {
        TagTable table;
        std::string strength;
        PacketFields p;
        p.Texts = {"0", "1", "", "0"};
        for (std::uint64_t k = 0; k < 2 * kMaxTagRows; ++k) {
            // Distinct IDs spread over the whole range, as noise would be.
            p.TagID = static_cast<std::int64_t>((k + 1) * 0x9e3779b97f4a7c15ULL);
            p.Strength = static_cast<std::int16_t>(k % 100);
            strength.assign(oddText ? 1 : 0, ' ');
            strength += std::to_string(p.Strength);
            p.Texts[2] = strength;
            table.RecordPacket(p, 0);
        }
        filled = ResidentBytes();
        peak = PeakResidentBytes();
        rows = table.RecordCount();
        unadded = table.UnaddedPackets();
        benchmark::DoNotOptimize(table.Rows().data());
    }
    if (rows != kMaxTagRows || unadded != static_cast<std::int64_t>(kMaxTagRows)) {
        state.SkipWithError("the table did not fill to its cap");
        return;
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["rss_full_MiB"] = static_cast<double>(filled - before) / kMiB;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / kMiB;
    state.counters["bytes_per_row"] =
        static_cast<double>(filled - before) / static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_FullTableMemory, plain_text, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTableMemory, odd_text, true)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltora::bench
