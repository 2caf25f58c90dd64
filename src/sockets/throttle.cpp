// The 100 ms window of unforced broadcasts.
#include "sockets/sockets.h"

namespace sockets {

// Takes over the clock it is given, so a caller can supply times of its own instead of the steady
// clock.
Throttle::Throttle(Clock clock) : clock_(std::move(clock)) {}

bool Throttle::Pass() {
    constexpr auto window = std::chrono::milliseconds(100);
    const auto now = clock_();
    std::lock_guard guard(lock_);
    // A refused call leaves lastPassed_ alone: after a pass at 0 ms, calls at 60 and 99 ms are
    // refused and one at 100 ms passes.
    if (lastPassed_ && now - *lastPassed_ < window) {
        return false;
    }
    lastPassed_ = now;
    return true;
}

Throttle& BroadcastThrottle() {
    static Throttle throttle;
    return throttle;
}

}  // namespace sockets
