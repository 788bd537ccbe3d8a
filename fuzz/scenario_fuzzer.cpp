// Differential fuzzer of the scenario reader: any bytes as a scenario, read a block at a
// time and checked against whole lines (fuzz/scenario_check.h). Huge, negative and garbage
// waits are its seeds (fuzz/scenario_corpus/).

#include <cstdint>
#include <cstdio>

#include "fuzz/scenario_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto difference = veltora::fuzz::CheckScenario(data, size)) {
        std::fprintf(stderr, "\n=== veltora_fuzz_scenario: %s", difference->c_str());
        __builtin_trap();
    }
    return 0;
}
