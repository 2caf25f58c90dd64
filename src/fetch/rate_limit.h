// The speed limit of a run's transfers: one token bucket that every transfer
// takes its bytes from, so that together they stay under one rate however
// many run at once and whichever host serves them. The rate comes from a
// source asked again every `kRatePoll`, so a changed setting (or a game that
// started or ended) holds within that time, also for a transfer already
// waiting.
//
//   fetch::RateLimit bucket(clock, [] { return BytesPerSecondNow(); });
//   if (!bucket.Take(piece.size(), stop)) { /* stopped while waiting */ }
//
// A taker is let through as soon as the bucket holds any bytes and then owes
// what it took, so a piece larger than the bucket passes too: it only makes
// the next takers wait longer. The bucket holds at most a tenth of a second
// at the rate (and never less than `kMinBurst`), so an idle spell buys no
// long burst afterwards. Rate 0 means no limit: nothing waits.
//
// Thread-safety: `Take` may be called from any number of threads at once;
// the clock and the rate source are called under the bucket's lock and must
// not call back into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace fetch {

// Time for the bucket; tests pass one that moves only when slept on.
class Clock {
  public:
    using duration = std::chrono::nanoseconds;
    virtual ~Clock() = default;
    virtual duration Now() = 0;
    virtual void Sleep(duration delay) = 0;
};

// The steady clock and a real sleep.
Clock& SteadyClock();

class RateLimit {
  public:
    static constexpr std::chrono::milliseconds kRatePoll{100};
    static constexpr std::uint64_t kMinBurst = 64 * 1024;
    // The longest single sleep of a waiting taker: how soon it sees a stop.
    static constexpr std::chrono::milliseconds kWaitSlice{20};

    // `rate` answers the bytes per second to hold now; 0: no limit.
    RateLimit(Clock& clock, std::function<std::uint64_t()> rate);
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Takes `bytes`, waiting while the bucket is in debt; false when `stop`
    // (asked between sleeps; may be empty) said so first: nothing is taken then.
    bool Take(std::uint64_t bytes, const std::function<bool()>& stop);

    // The rate the bucket holds now, as last asked of the source.
    std::uint64_t Rate();

    // The source is asked again at the next take: a transfer that begins
    // goes at the limit as it stands, not as it stood up to `kRatePoll` ago.
    void Reread();

  private:
    // Brings the bucket to the clock: asks the source when due, refills at
    // the rate that held since the last refill. Caller holds lock_.
    void RefillLocked(Clock::duration now);

    Clock& clock_;
    const std::function<std::uint64_t()> rateSource_;

    // Guards every member below.
    std::mutex lock_;
    std::uint64_t rate_ = 0;
    double tokens_ = 0;  // bytes the bucket holds; below 0 while takers owe
    Clock::duration refilledAt_{};
    Clock::duration polledAt_{};
    bool polled_ = false;
};

}  // namespace fetch
