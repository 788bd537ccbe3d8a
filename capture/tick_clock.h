#pragma once
// One clock reading per tick: the receive tick, the tag tick and a session capture all see
// the same "now", so a capture's times are exactly those the ticks used.

#include "intake/clock.h"

namespace veltora {

class TickClock final : public Clock {
public:
    // `source` must outlive this clock. Holds a first reading at once.
    explicit TickClock(Clock& source) : m_source(source), m_held(source.Now()) {}

    // Takes a new reading from the source and holds it; returns it.
    ClockReading Hold() {
        m_held = m_source.Now();
        return m_held;
    }

    // The reading last held.
    ClockReading Now() override { return m_held; }

private:
    Clock& m_source;
    ClockReading m_held;
};

}  // namespace veltora
