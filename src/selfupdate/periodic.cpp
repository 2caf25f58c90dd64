// The periodic check: a ticker whose ticks queue at most one deep.
#include <condition_variable>

#include "selfupdate/check.h"

namespace selfupdate {

void RunPeriodically(std::stop_token stop, std::chrono::milliseconds period,
                     const std::function<void(Announce)>& checkOnce) {
    using Clock = std::chrono::steady_clock;
    checkOnce(Announce::on);

    // Only waited on, to sleep until a tick or a stop request.
    std::mutex sleeping;
    std::condition_variable_any wakeUp;
    Clock::time_point tick = Clock::now() + period;
    // A tick that fell due while the last check ran, waiting to be served.
    bool tickWaiting = false;
    for (;;) {
        if (!tickWaiting) {
            std::unique_lock lock(sleeping);
            wakeUp.wait_until(lock, stop, tick, [] { return false; });
            tick += period;
        }
        if (stop.stop_requested()) {
            return;
        }
        tickWaiting = false;
        checkOnce(Announce::off);
        const Clock::time_point now = Clock::now();
        if (tick <= now) {
            // The first tick that passed waits; the others are dropped and
            // the ticker keeps its rhythm.
            tickWaiting = true;
            while (tick <= now) {
                tick += period;
            }
        }
    }
}

}  // namespace selfupdate
