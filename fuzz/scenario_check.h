#pragma once
// The differential check of the scenario reader (capture/scenario_reader.h): what it reads,
// a block at a time, against the same scenario cut into whole lines by a plain model, whose
// waits are summed in 128 bits. Shared by the libFuzzer entry point and the seed test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltora::fuzz {

// Reads `data` as a scenario with blocks of several sizes and compares every item, every
// error message and the waits so far with the model's. Nothing when all agree; otherwise a
// report of the first difference with the scenario's start. Never throws.
std::optional<std::string> CheckScenario(const std::uint8_t* data, std::size_t size);

}  // namespace veltora::fuzz
