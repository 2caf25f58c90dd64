// The handler pool's bound, the ordered sender's order and the parallel loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/latch.h"
#include "tasks/tasks.h"

namespace {

TEST(HandlerPool, RefusesWorkOnceItsWorkersAndQueueAreFull) {
    // Every worker held, then the queue filled: the next job is refused and
    // never runs; once the workers are free, everything queued runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    testing_support::Latch holding(tasks::kPoolWorkers);
    for (unsigned i = 0; i < tasks::kPoolWorkers; ++i) {
        ASSERT_TRUE(tasks::Submit([&holding, released] {
            holding.count_down();
            released.wait();
        }));
    }
    holding.wait();
    std::atomic<std::size_t> ran{0};
    for (std::size_t i = 0; i < tasks::kPoolQueue; ++i) {
        ASSERT_TRUE(tasks::Submit([&ran] { ++ran; }));
    }
    bool refusedRan = false;
    EXPECT_FALSE(tasks::Submit([&refusedRan] { refusedRan = true; }));
    release.set_value();
    std::promise<void> drained;
    // The queue is first in, first out: a job queued now runs after the others.
    while (!tasks::Submit([&drained] { drained.set_value(); })) {
    }
    drained.get_future().wait();
    for (int spin = 0; spin < 1000 && ran < tasks::kPoolQueue; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ran, tasks::kPoolQueue);
    EXPECT_FALSE(refusedRan);
}

TEST(OrderedSender, RunsWorkInTheOrderItWasPostedFromManyThreads) {
    // Each thread posts its own numbers in rising order under a shared lock
    // that also records the posting order; the sender must keep it.
    std::mutex lock;
    std::vector<int> posted, ran;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard guard(lock);
                const int value = t * 1000 + i;
                posted.push_back(value);
                tasks::InOrder([&ran, value] { ran.push_back(value); });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::promise<void> done;
    tasks::InOrder([&done] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(ran, posted);
}

TEST(ParallelFor, EveryIndexRunsOnceOnAtMostTheThreadsAsked) {
    for (const auto& [count, threads] :
         {std::pair<std::size_t, unsigned>{0, 4}, {1, 4}, {1000, 4}, {5, 0}, {3, 16}}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex lock;
        std::set<std::thread::id> seen;
        tasks::ParallelFor(count, threads, [&](std::size_t index) {
            ++runs[index];
            std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(runs[i], 1) << count << " on " << threads << ", index " << i;
        }
        EXPECT_LE(seen.size(), std::max<std::size_t>(threads, 1));
    }
}

}  // namespace
