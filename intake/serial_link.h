#pragma once

#include <cstdint>
#include <string>

namespace veltora {

// Where the receive tick reads the reader's bytes from.
class SerialLink {
public:
    virtual ~SerialLink() = default;
    // Bytes received and not yet read; 0 when none, or while the link is down.
    virtual std::int64_t InBufferCount() = 0;
    // Every byte received and not yet read, one char per byte, unchanged; the link no
    // longer holds them afterwards. Empty when none.
    virtual std::string Input() = 0;
};

}  // namespace veltora
