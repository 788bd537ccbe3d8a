#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace veltora {

// One accepted packet. The texts are exactly as received (blanks kept) and view the
// receive buffer: they are valid only during the call they are handed to.
struct PacketFields {
    std::string_view Payload;               // the four fields with their commas
    std::array<std::string_view, 4> Texts;  // tag identifier, frame, strength, flags
    // The same fields converted once, while they were tested: rounded to the nearest whole
    // number, halves to the even neighbour.
    std::int64_t TagID = 0;
    std::int64_t Frame = 0;
    std::int16_t Strength = 0;
    std::int16_t Flags = 0;
};

}  // namespace veltora
