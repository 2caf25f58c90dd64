// The rate and time left of a download phase.
#include "download/throughput.h"

#include <algorithm>
#include <numeric>

namespace download {

void Throughput::Start(Clock::time_point now) {
    started_ = true;
    start_ = now;
    slotNumber_ = 0;
    slots_.fill(0);
}

void Throughput::Advance(Clock::time_point now) {
    // A `now` before the start would give a negative number, so it counts as slot 0. 730 ms after
    // the start is slot 7.
    const std::int64_t number = std::max<std::int64_t>(0, (now - start_) / kSlot);
    // The cap of 50 slots clears the ring just once after a long silence. A time in an earlier
    // slot makes this negative and the loop does nothing.
    const std::int64_t stale =
        std::min<std::int64_t>(number - slotNumber_, static_cast<std::int64_t>(kSlots));
    for (std::int64_t i = 1; i <= stale; ++i) {
        // Going from slot 48 to slot 51 empties the entries 49, 0 and 1, whose old bytes have left
        // the window.
        slots_[static_cast<std::size_t>((slotNumber_ + i) % kSlots)] = 0;
    }
    slotNumber_ = std::max(slotNumber_, number);
}

void Throughput::Add(std::int64_t bytes, Clock::time_point now) {
    if (!started_) {
        return;
    }
    Advance(now);
    slots_[static_cast<std::size_t>(slotNumber_ % kSlots)] += bytes;
}

std::int64_t Throughput::BytesPerSecond(Clock::time_point now) {
    if (!started_ || now <= start_) {
        return 0;
    }
    Advance(now);
    const std::int64_t bytes = std::accumulate(slots_.begin(), slots_.end(), std::int64_t{0});
    // The window ends with the current slot, partly filled.
    const auto covered = std::min<Clock::duration>(now - start_, kWindow);
    // Above zero, since `now <= start_` has already returned, so the division holds.
    const double seconds = std::chrono::duration<double>(covered).count();
    return static_cast<std::int64_t>(static_cast<double>(bytes) / seconds);
}

std::int64_t Throughput::SecondsLeft(std::int64_t remaining, Clock::time_point now) {
    if (!started_ || now - start_ < kSettle) {
        return -1;
    }
    if (remaining <= 0) {
        return 0;
    }
    const std::int64_t rate = BytesPerSecond(now);
    if (rate <= 0) {
        return -1;
    }
    // Rounds up: 1001 bytes at 500 a second give 1500 / 500 = 3.
    return (remaining + rate - 1) / rate;
}

}  // namespace download
