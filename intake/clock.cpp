/*
 * Reads the steady clock, then the system clock, into one ClockReading.
 */
#include "intake/clock.h"

#include <chrono>

namespace veltora {

ClockReading SystemClock::Now() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // duration_cast truncates toward zero: 1999.9 ms gives 1999.
    return ClockReading{
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
        duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
}

}  // namespace veltora
