// The tag view's history at the line's full rate: 460 reports a second spread over 1,000
// tags (about 25 bytes a report at 115200 baud). What one report costs to record, what an
// hour of them takes in memory, and what exporting that hour costs.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "session/tag_history.h"
#include "tagview/tag_export.h"

namespace {

using veltora::ClockReading;
using veltora::PacketFields;
using veltora::TagHistory;

constexpr std::int64_t kReportsPerSecond = 460;
constexpr std::int64_t kTags = 1000;
constexpr std::int64_t kWallStartMs = 1767268800000;

// The strength fields sent: whole and half values, read exactly by the history.
const std::vector<std::string>& StrengthTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int v = 0; v < 240; ++v) {
            std::string text(1, '-');
            text += std::to_string(v / 2);
            if (v % 2 != 0) text += ".5";
            t.push_back(std::move(text));
        }
        return t;
    }();
    return texts;
}

// Report `i` of the stream: tags in a scattered order, the clock at the line's rate.
void Record(TagHistory& history, std::int64_t i) {
    PacketFields p;
    p.TagID = 10'000'000 + (i * 7919) % kTags;
    p.Frame = i;
    p.Texts[2] = StrengthTexts()[static_cast<std::size_t>(i % 240)];
    p.Strength = static_cast<std::int16_t>(-(i % 240) / 2);
    const std::int64_t ms = i * 1000 / kReportsPerSecond;
    history.Record(p, ClockReading{ms, kWallStartMs + ms});
}

// One report into a history that holds a full hour already (the steady state: every report
// also drops the oldest sample).
void BM_RecordIntoAFullHour(benchmark::State& state) {
    TagHistory history;
    std::int64_t i = 0;
    for (; i < kReportsPerSecond * 3600; ++i) Record(history, i);
    for (auto _ : state) Record(history, i++);
    state.counters["samples"] = static_cast<double>(history.Samples());
    state.counters["ring_MiB"] = static_cast<double>(history.RingBytes()) / (1 << 20);
    state.counters["cap_MiB"] = static_cast<double>(history.Limits().memoryBytes) / (1 << 20);
}
BENCHMARK(BM_RecordIntoAFullHour);

// The whole hour written as CSV.
void BM_ExportAnHour(benchmark::State& state) {
    TagHistory history;
    for (std::int64_t i = 0; i < kReportsPerSecond * 3600; ++i) Record(history, i);
    const QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("history.csv"));
    for (auto _ : state) {
        if (!veltora::ExportHistoryCsv(history, {}, path).isEmpty())
            state.SkipWithError("export failed");
    }
    state.counters["lines"] = static_cast<double>(history.Samples());
    state.counters["file_MiB"] = static_cast<double>(QFile(path).size()) / (1 << 20);
}
BENCHMARK(BM_ExportAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const QCoreApplication app(argc, argv);  // for the local time zone and the file system
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
