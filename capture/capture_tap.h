#pragma once
// A link that passes every read on to a session capture, for the receive tick to read
// through.

#include <cstdint>
#include <string>

#include "capture/session_capture.h"
#include "intake/clock.h"
#include "intake/serial_link.h"

namespace veltora {

class CaptureTap final : public SerialLink {
public:
    // All three must outlive the tap. `clock` gives the reading each read is captured at
    // (a TickClock: the tick's own reading).
    CaptureTap(SerialLink& link, SessionCapture& capture, Clock& clock)
        : m_link(link), m_capture(capture), m_clock(clock) {}

    std::int64_t InBufferCount() override { return m_link.InBufferCount(); }
    std::string Input() override {
        std::string bytes = m_link.Input();
        if (!bytes.empty() && m_capture.Active()) m_capture.Read(bytes, m_clock.Now());
        return bytes;
    }

private:
    SerialLink& m_link;
    SessionCapture& m_capture;
    Clock& m_clock;
};

}  // namespace veltora
