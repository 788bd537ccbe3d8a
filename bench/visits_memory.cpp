// What a million open visits cost: the memory of the visit tracker holding them all (run
// it in a process of its own, so that the peak is its alone), and the time of each step.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "visits/visit_tracker.h"

namespace veltora::bench {
namespace {

constexpr std::int64_t kTags = 1'000'000;
constexpr double kMiB = 1024.0 * 1024.0;

// The tags as the measure script sends them: 1..kTags with strengths k % 100, a report a
// microsecond apart (on the millisecond clocks: a thousand a millisecond); `scrambled`, the
// same tags in an order with no pattern in memory (7919 is prime, so each comes once).
void ReportAll(VisitTracker& tracker, std::int64_t fromMs, std::vector<PresenceEvent>& events,
               bool scrambled = false) {
    for (std::int64_t k = 1; k <= kTags; ++k) {
        const std::int64_t ms = fromMs + k / 1000;
        const std::int64_t tag = scrambled ? k * 7919 % kTags + 1 : k;
        tracker.Report(tag, ClockReading{ms, ms + 1'000'000'000}, static_cast<double>(tag % 100),
                       events);
        if (events.size() >= 4096) events.clear();
    }
}

void BM_MillionOpenVisitsMemory(benchmark::State& state) {
    const std::uint64_t before = ResidentBytes();
    std::uint64_t filled = 0;
    std::size_t open = 0;
    for (auto _ : state) {
        VisitTracker tracker;
        std::vector<PresenceEvent> events;
        events.reserve(4096);
        ReportAll(tracker, 0, events);
        filled = ResidentBytes();
        open = tracker.OpenVisits();
        benchmark::DoNotOptimize(&tracker);
    }
    if (open != static_cast<std::size_t>(kTags)) {
        state.SkipWithError("not every visit is open");
        return;
    }
    state.counters["rss_full_MiB"] = static_cast<double>(filled - before) / kMiB;
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakResidentBytes()) / kMiB;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / kMiB;
    state.counters["bytes_per_visit"] =
        static_cast<double>(filled - before) / static_cast<double>(kTags);
}
BENCHMARK(BM_MillionOpenVisitsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The time of each step a million visits go through, alone (the steps before it untimed):
// their arrivals, a second report of each (each moves to the back of the age order), a
// third in a scrambled order, the
// changes taken as the history's feed takes them, and the tick that ends every visit.
enum class Step : std::uint8_t { Arrive, ReportAgain, ReportScrambled, Take, Depart };

void BM_MillionVisitsTime(benchmark::State& state, Step step) {
    std::vector<PresenceEvent> events;
    events.reserve(kTags + 4096);
    std::vector<Visit> changed;
    changed.reserve(2 * kTags);
    for (auto _ : state) {
        state.PauseTiming();
        {
            VisitTracker tracker;
            const auto timed = [&](Step s, const auto& run) {
                if (s == step) state.ResumeTiming();
                run();
                if (s == step) state.PauseTiming();
            };
            timed(Step::Arrive, [&] { ReportAll(tracker, 0, events); });
            timed(Step::ReportAgain, [&] { ReportAll(tracker, 2000, events); });
            timed(Step::ReportScrambled, [&] { ReportAll(tracker, 4000, events, true); });
            timed(Step::Take, [&] { tracker.TakeChanged(changed, true); });
            events.clear();
            timed(Step::Depart, [&] {
                tracker.Tick(ClockReading{100'000, 1'000'100'000}, events);
            });
            if (events.size() != static_cast<std::size_t>(kTags) || tracker.OpenVisits() != 0) {
                state.SkipWithError("the tick did not end every visit");
                break;
            }
            changed.clear();
            events.clear();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK_CAPTURE(BM_MillionVisitsTime, arrive, Step::Arrive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MillionVisitsTime, report_again, Step::ReportAgain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MillionVisitsTime, report_scrambled, Step::ReportScrambled)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MillionVisitsTime, take, Step::Take)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MillionVisitsTime, depart, Step::Depart)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltora::bench
