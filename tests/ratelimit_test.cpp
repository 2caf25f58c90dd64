// The speed limit's token bucket on a clock that moves only when a taker
// sleeps: the rate it holds over a span, one rate for many takers, a new rate
// at once, no limit at 0, and a stop that ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/rate_limit.h"

namespace {

using namespace std::chrono_literals;

// Time passes only by sleeping; every sleep is recorded.
class FakeClock : public fetch::Clock {
  public:
    duration Now() override {
        std::lock_guard<std::mutex> hold(lock_);
        return now_;
    }
    void Sleep(duration delay) override {
        std::lock_guard<std::mutex> hold(lock_);
        now_ += delay;
        slept_ += delay;
    }
    duration slept() {
        std::lock_guard<std::mutex> hold(lock_);
        return slept_;
    }

  private:
    std::mutex lock_;
    duration now_{std::chrono::hours(1)};
    duration slept_{};
};

double Seconds(fetch::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes `total` bytes in pieces of `piece`; the seconds it took on `clock`.
double TakeAll(fetch::RateLimit& bucket, FakeClock& clock, std::uint64_t total,
               std::uint64_t piece) {
    const auto start = clock.Now();
    for (std::uint64_t taken = 0; taken < total; taken += piece) {
        EXPECT_TRUE(bucket.Take(piece, {}));
    }
    return Seconds(clock.Now() - start);
}

TEST(RateLimit, HoldsTheRateOverASpanWhateverThePieceSize) {
    struct Case {
        std::uint64_t rate, piece;
    };
    const Case cases[] = {
        {1 << 20, 16 * 1024}, {10 << 20, 16 * 1024},   {100 << 20, 32 * 1024},
        {1 << 20, 1000},      {64 * 1024, 256 * 1024},  // pieces larger than the bucket
        {1024, 16 * 1024},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        fetch::RateLimit bucket(clock, [&] { return c.rate; });
        const std::uint64_t total = c.rate * 10;
        const double took = TakeAll(bucket, clock, total, c.piece);
        // The bucket starts empty and lets one piece run ahead at most.
        EXPECT_NEAR(took, 10.0, 10.0 * 0.01 + static_cast<double>(c.piece) / c.rate)
            << c.rate << " B/s in pieces of " << c.piece;
    }
}

TEST(RateLimit, ZeroMeansNoLimitAndNothingWaits) {
    FakeClock clock;
    fetch::RateLimit bucket(clock, [] { return 0; });
    EXPECT_EQ(TakeAll(bucket, clock, 1ull << 30, 1 << 20), 0.0);
    EXPECT_EQ(clock.slept(), fetch::Clock::duration{});
}

TEST(RateLimit, ManyTakersShareOneRate) {
    FakeClock clock;
    fetch::RateLimit bucket(clock, [] { return 1 << 20; });
    const auto start = clock.Now();
    std::vector<std::thread> takers;
    for (int t = 0; t < 5; ++t) {
        takers.emplace_back([&] {
            for (int i = 0; i < 128; ++i) {
                EXPECT_TRUE(bucket.Take(16 * 1024, {}));
            }
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    // 10 MiB at 1 MiB/s; five takers sleeping at once move the fake clock
    // each, so the clock runs ahead of the bytes, never behind.
    EXPECT_GE(Seconds(clock.Now() - start), 10.0 * 0.99);
}

TEST(RateLimit, ANewRateHoldsWithinAPoll) {
    FakeClock clock;
    std::atomic<std::uint64_t> rate{1 << 20};
    fetch::RateLimit bucket(clock, [&] { return rate.load(); });
    EXPECT_NEAR(TakeAll(bucket, clock, 2 << 20, 16 * 1024), 2.0, 0.05);
    // Lower: at most a poll's worth of bytes still at the old rate, then the new one.
    rate = 256 * 1024;
    EXPECT_GE(TakeAll(bucket, clock, 256 * 1024, 16 * 1024), 1.0 - 0.4);
    EXPECT_NEAR(TakeAll(bucket, clock, 512 * 1024, 16 * 1024), 2.0, 0.07);
    // Off: nothing waits once the poll has seen it.
    rate = 0;
    EXPECT_LT(TakeAll(bucket, clock, 64 << 20, 16 * 1024), 0.15);
    // On again, a poll later: nothing was saved up while unlimited.
    rate = 1 << 20;
    clock.Sleep(fetch::RateLimit::kRatePoll);
    EXPECT_NEAR(TakeAll(bucket, clock, 1 << 20, 16 * 1024), 1.0, 0.05);
    EXPECT_EQ(bucket.Rate(), 1u << 20);
}

// A transfer that begins right after a change goes at the new rate, not
// unlimited for what is left of the poll.
TEST(RateLimit, ARereadHoldsTheNewRateAtOnce) {
    FakeClock clock;
    std::atomic<std::uint64_t> rate{0};
    fetch::RateLimit bucket(clock, [&] { return rate.load(); });
    EXPECT_TRUE(bucket.Take(1 << 20, {}));
    rate = 1 << 20;
    bucket.Reread();
    EXPECT_NEAR(TakeAll(bucket, clock, 2 << 20, 16 * 1024), 2.0, 0.05);
}

TEST(RateLimit, AStopEndsAWaitAndTakesNothing) {
    FakeClock clock;
    fetch::RateLimit bucket(clock, [] { return 1024; });
    ASSERT_TRUE(bucket.Take(1024 * 1024, {}));  // a debt of about 17 minutes
    int asked = 0;
    const auto before = clock.Now();
    EXPECT_FALSE(bucket.Take(1, [&] { return ++asked > 3; }));
    // Asked between short sleeps, not after the whole debt.
    EXPECT_LE(clock.Now() - before, 4 * fetch::RateLimit::kWaitSlice);
}

TEST(RateLimit, RealClockAndThreads) {
    // The steady clock: five threads at 2 MiB/s for half a second.
    fetch::RateLimit bucket(fetch::SteadyClock(), [] { return 2 << 20; });
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> takers;
    for (int t = 0; t < 5; ++t) {
        takers.emplace_back([&] {
            for (int i = 0; i < 13; ++i) {
                EXPECT_TRUE(bucket.Take(16 * 1024, {}));
            }
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    // 1040 KiB at 2 MiB/s: never sooner than the rate allows.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

}  // namespace
