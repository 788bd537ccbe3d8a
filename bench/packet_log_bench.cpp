// PacketLog::LogPacket per packet on a local disk: each line opens, appends to and closes
// the file, so this is mostly the cost of those system calls.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/packet_log.h"
#include "tests/support/test_support.h"

namespace veltora::bench {
namespace {

void BM_LogPacket(benchmark::State& state) {
    // A fresh folder under the temp dir (a local disk here, not tmpfs: see scripts/bench).
    std::string dir = (std::filesystem::temp_directory_path() / "veltora-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("cannot make a temp folder");
        return;
    }
    const PacketLog log(dir + "/" + kLogFileName);
    constexpr std::string_view kPayload = "104729,48213,-67,0";
    std::int64_t wallMs = veltora::testing::FakeClock::kWallStartMs;
    std::string failure;
    for (auto _ : state) {
        failure = log.LogPacket(kPayload, wallMs);
        if (!failure.empty()) break;
        wallMs += 20;
    }
    const auto logged = std::filesystem::file_size(log.Path());
    std::filesystem::remove_all(dir);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(logged));
}
BENCHMARK(BM_LogPacket)->UseRealTime();

}  // namespace
}  // namespace veltora::bench
