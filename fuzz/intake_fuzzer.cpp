// Differential fuzzer: drives the receive tick, the tag tick and the packet log with
// fuzzer-chosen reads, ticks and clock moves, and checks every outcome against the plain
// model after every tick (fuzz/differential.h describes the input).
//
// On a difference it prints what differs and the input as a veltora-replay scenario, then
// traps. With VELTORA_FUZZ_SCENARIO=FILE it also writes each input's scenario to FILE.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const scenarioPath = std::getenv("VELTORA_FUZZ_SCENARIO");
    if (scenarioPath != nullptr) {
        if (std::FILE* f = std::fopen(scenarioPath, "wb")) {
            const std::string text = veltora::fuzz::Scenario(data, size);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    if (const auto difference = veltora::fuzz::CheckProgram(data, size)) {
        std::fprintf(stderr, "\n=== veltora_fuzz_intake: %s", difference->c_str());
        __builtin_trap();
    }
    return 0;
}
