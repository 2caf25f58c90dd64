// The token bucket of the speed limit.
#include "fetch/rate_limit.h"

#include <algorithm>
#include <thread>

namespace fetch {
namespace {

// Keeps the bucket as one signed byte count: takers subtract, and elapsed time adds back. Take and
// Rate first bring that count up to the clock under the lock, which is also when a changed rate is
// noticed. A taker that finds nothing left sleeps with the lock released and then tries again, in
// no set order among waiters.
class Steady : public Clock {
  public:
    duration Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void Sleep(duration delay) override { std::this_thread::sleep_for(delay); }
};

// At 1,000,000 bytes per second this gives 100,000; at 500,000 the tenth is only 50,000, so
// kMinBurst (65,536) holds.
double Capacity(std::uint64_t rate) {
    return static_cast<double>(std::max<std::uint64_t>(rate / 10, RateLimit::kMinBurst));
}

}  // namespace

Clock& SteadyClock() {
    static Steady clock;
    return clock;
}

RateLimit::RateLimit(Clock& clock, std::function<std::uint64_t()> rate)
    : clock_(clock), rateSource_(std::move(rate)) {}

void RateLimit::RefillLocked(Clock::duration now) {
    // Past time is credited at the old rate before the source is asked, so a new rate counts only
    // from now on.
    if (rate_ > 0 && now > refilledAt_) {
        const double seconds = std::chrono::duration<double>(now - refilledAt_).count();
        tokens_ = std::min(Capacity(rate_), tokens_ + seconds * static_cast<double>(rate_));
    }
    refilledAt_ = now;
    if (polled_ && now - polledAt_ < kRatePoll) {
        return;
    }
    polled_ = true;
    polledAt_ = now;
    const std::uint64_t rate = rateSource_ ? rateSource_() : 0;
    if (rate == rate_) {
        return;
    }
    // Out of an unlimited spell the bucket starts empty; a debt owed at the
    // old rate is owed at the new one.
    tokens_ = rate_ == 0 ? 0 : std::min(tokens_, Capacity(rate));
    rate_ = rate;
}

bool RateLimit::Take(std::uint64_t bytes, const std::function<bool()>& stop) {
    for (;;) {
        Clock::duration wait{};
        {
            std::lock_guard<std::mutex> hold(lock_);
            RefillLocked(clock_.Now());
            if (rate_ == 0) {
                return true;
            }
            if (tokens_ > 0) {
                tokens_ -= static_cast<double>(bytes);
                return true;
            }
            // Time until the count is back at 1: at rate 1,000,000 and a count of -50,000 about 50
            // ms, cut to the 20 ms slice, after which the loop measures again.
            const double seconds = (1 - tokens_) / static_cast<double>(rate_);
            wait = std::min<Clock::duration>(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                kWaitSlice);
        }
        if (stop && stop()) {
            return false;
        }
        clock_.Sleep(std::max<Clock::duration>(wait, std::chrono::microseconds(100)));
    }
}

std::uint64_t RateLimit::Rate() {
    std::lock_guard<std::mutex> hold(lock_);
    RefillLocked(clock_.Now());
    return rate_;
}

void RateLimit::Reread() {
    std::lock_guard<std::mutex> hold(lock_);
    polled_ = false;
}

}  // namespace fetch
