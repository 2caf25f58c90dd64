// The rate of a download phase and the time it has left: bytes counted into
// slots of a tenth of a second, the rate being what the last 5 s brought
// (or the time since the start, when shorter). Times are passed in, so tests
// need no clock. Internal to the download module.
//
// Thread-safety: none; the run state calls it under its lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace download {

class Throughput {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSlot{100};
    static constexpr std::chrono::seconds kWindow{5};
    // No time left is told before this much of the phase has passed.
    static constexpr std::chrono::seconds kSettle{2};

    void Start(Clock::time_point now);
    void Add(std::int64_t bytes, Clock::time_point now);
    // Bytes per second; 0 before the start.
    std::int64_t BytesPerSecond(Clock::time_point now);
    // Whole seconds (rounded up) until `remaining` bytes are in at the rate;
    // -1 while unknown: before `kSettle`, or while nothing arrives.
    std::int64_t SecondsLeft(std::int64_t remaining, Clock::time_point now);

  private:
    static constexpr std::size_t kSlots = kWindow / kSlot;
    // Empties the slots that fell out of the window by `now`.
    void Advance(Clock::time_point now);

    bool started_ = false;
    Clock::time_point start_{};
    std::int64_t slotNumber_ = 0;  // the slot `now` fell in last, counted from the start
    std::array<std::int64_t, kSlots> slots_{};
};

}  // namespace download
