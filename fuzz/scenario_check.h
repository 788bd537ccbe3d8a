#pragma once
// The differential check of the scenario reader (capture/scenario_reader.h): what it reads,
// a block at a time, against the same scenario cut into whole lines by a plain model, whose
// waits are summed in 128 bits. Shared by the libFuzzer entry point and the seed test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/scenario_reader.h"

namespace veltora::fuzz {

// Reads `data` as a scenario with blocks of several sizes and compares every item, every
// error message and the waits so far with the model's. Nothing when all agree; otherwise a
// report of the first difference with the scenario's start. Never throws.
std::optional<std::string> CheckScenario(const std::uint8_t* data, std::size_t size);

// Everything the reader hands over from `source` read `block` bytes at a time, one line per
// item ("rx TEXT@LINE", "wait MS@LINE", "comment TEXT@LINE", then "error MESSAGE" or
// "end ELAPSED_MS"), the pieces of an rx line joined; "elapsed MS" when the waits so far
// ever leave the range 0 to a year.
std::string ReaderTrace(const scenario::ScenarioSource& source, std::size_t block);

}  // namespace veltora::fuzz
