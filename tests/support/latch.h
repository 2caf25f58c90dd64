// A one-use count-down gate over a mutex and a condition variable, in place
// of std::latch: the libstdc++ of the mingw-w64 toolchain (GCC 12) waits on
// atomics through a condition variable that can miss the last count-down, and
// a test that waits on one then hangs under Wine a few times in a hundred.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testing_support {

class Latch {
  public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard guard(lock_);
        if (count_ > 0 && --count_ == 0) {
            opened_.notify_all();
        }
    }

    void wait() {
        std::unique_lock guard(lock_);
        opened_.wait(guard, [this] { return count_ == 0; });
    }

    void arrive_and_wait() {
        count_down();
        wait();
    }

  private:
    // Guards count_.
    std::mutex lock_;
    std::condition_variable opened_;
    std::ptrdiff_t count_;
};

}  // namespace testing_support
