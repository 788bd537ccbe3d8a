#pragma once
// The differential check of the receive tick, the tag tick and the packet log against the
// plain model in reference_intake.h. Shared by the libFuzzer entry point and the test that
// runs the seed corpus under any compiler.
//
// The input is a little program. Bytes below 0xF0 arrive at the link; the rest are:
//   F0 X     byte X arrives (for bytes F0..FF)
//   F1 N X   65,520 + N copies of X arrive (reaches the longest kept payload; twice per
//            input at most, to keep a run fast)
//   F2 N     the clock moves on by N * 25 ms
//   F3       tag tick
//   F4 / F5  receive tick with logging off / on (nothing may be waiting)
//   F6       a new empty tag table (every table here holds at most 8 rows, so that inputs
//            fill it)
//   F7..FF   arrive like other bytes
// After the last byte, one more receive tick and one tag tick run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltora::fuzz {

// Runs `data` as a program against the intake and the model, comparing every outcome
// after every tick. Returns nothing when they agree throughout; otherwise a report of the
// first difference: the tick, what differs, both values and the input as a
// veltora-replay scenario. Never throws. The packet log goes to an in-memory file of this
// process, so calls must not overlap.
std::optional<std::string> CheckProgram(const std::uint8_t* data, std::size_t size);

// The program as a veltora-replay script (run it with --log FILE when it logs).
std::string Scenario(const std::uint8_t* data, std::size_t size);

}  // namespace veltora::fuzz
