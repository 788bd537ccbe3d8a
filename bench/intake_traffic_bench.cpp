// The receive tick on realistic traffic: 1,000 tags, 2% of the reports damaged, logging off.
// The same 16 MiB goes in as 1,152-byte reads (one tick at line rate) and as one read.
// Every tick consumes every report its bytes complete, damaged ones included, so after the
// last read nothing but the one incomplete report at the end may be held.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "intake/packet_intake.h"
#include "tests/support/test_support.h"
#include "tools/sim/reader_traffic.h"

namespace veltora::bench {
namespace {

constexpr std::size_t kStreamBytes = 16 << 20;
// Held beyond this, more than one incomplete report is kept: a report is far shorter.
constexpr std::size_t kSettledHeld = 64;

const std::string& Traffic() {
    static const std::string stream = [] {
        sim::TrafficOptions options;
        options.tags = 1000;
        options.badPercent = 2.0;
        options.seed = 7;
        return sim::Generate(options, kStreamBytes);
    }();
    return stream;
}

// Hands over reads made before the timed loop, so the figure holds no copying by the link.
class PreparedLink final : public SerialLink {
public:
    void Prepare(std::string_view traffic, std::size_t readBytes) {
        m_reads.clear();
        for (std::size_t at = 0; at < traffic.size(); at += readBytes) {
            m_reads.emplace_back(traffic.substr(at, readBytes));
        }
        m_next = 0;
    }
    std::int64_t InBufferCount() override {
        return m_next < m_reads.size() ? static_cast<std::int64_t>(m_reads[m_next].size()) : 0;
    }
    std::string Input() override {
        return m_next < m_reads.size() ? std::move(m_reads[m_next++]) : std::string();
    }

private:
    std::vector<std::string> m_reads;
    std::size_t m_next = 0;
};

void BM_IntakeTraffic(benchmark::State& state) {
    const auto readBytes = static_cast<std::size_t>(state.range(0));
    const std::string_view stream = std::string_view(Traffic()).substr(0, kStreamBytes);
    const std::size_t reads = (kStreamBytes + readBytes - 1) / readBytes;
    std::size_t processed = 0;
    std::int64_t ticks = 0;
    double packets = 0;
    std::int64_t errors = 0;
    PreparedLink link;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);

    for (auto _ : state) {
        state.PauseTiming();
        link.Prepare(stream, readBytes);
        veltora::testing::FakeClock clock;
        auto intake = std::make_unique<PacketIntake>(clock, PacketLog(""));
        state.ResumeTiming();

        for (std::size_t r = 0; r < reads; ++r) {
            intake->CheckBuffer(link, false);
            clock.Advance(100);
        }

        state.PauseTiming();
        if (intake->sBuffer().HeldBytes() > kSettledHeld) {
            state.SkipWithError("complete reports were left unconsumed");
            break;
        }
        processed += kStreamBytes;
        ticks = static_cast<std::int64_t>(reads);
        packets = intake->dPackets();
        errors = intake->lErrors();
        intake.reset();
        state.ResumeTiming();
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    state.SetBytesProcessed(static_cast<std::int64_t>(processed));
    // Page faults per pass, preparing the reads included: fresh memory for large copies.
    state.counters["page_faults"] =
        benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                           benchmark::Counter::kAvgIterations);
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["packets"] = packets;
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_IntakeTraffic)
    ->ArgName("read_bytes")
    ->Arg(static_cast<std::int64_t>(kTickBytes))
    ->Arg(static_cast<std::int64_t>(kStreamBytes))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltora::bench
