// The handler pool and the ordered sender: worker threads over a queue,
// started when the first job comes.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "tasks/guarded.h"
#include "tasks/tasks.h"

namespace tasks {
namespace {

class Queue {
  public:
    Queue(unsigned workers, std::size_t capacity) : workers_(workers), capacity_(capacity) {}

    // False when the queue is full or no worker runs to take the job.
    bool Push(std::function<void()> work) {
        std::lock_guard guard(lock_);
        if (jobs_.size() >= capacity_ || !StartWorkersLocked()) {
            return false;
        }
        jobs_.push_back(std::move(work));
        ready_.notify_one();
        return true;
    }

  private:
    // Caller holds lock_. True once at least one worker runs.
    bool StartWorkersLocked() {
        while (started_ < workers_) {
            try {
                // Workers live as long as the process; nothing joins them.
                std::thread([this] { Work(); }).detach();
            } catch (const std::system_error&) {
                break;  // try again with the next job
            }
            ++started_;
        }
        return started_ > 0;
    }

    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            detail::RunGuarded(job);
        }
    }

    const unsigned workers_;
    const std::size_t capacity_;
    // Guards jobs_ and started_.
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    unsigned started_ = 0;
};

}  // namespace

bool Submit(std::function<void()> work) {
    // Never destroyed: workers may still run while the process ends.
    static Queue& pool = *new Queue(kPoolWorkers, kPoolQueue);
    return pool.Push(std::move(work));
}

void InOrder(std::function<void()> work) {
    // One worker keeps the order. Its queue has no bound of its own: what
    // it carries (events and forced statuses of one run, throttled statuses
    // that passed the throttle) is bounded by its senders.
    static Queue& sender = *new Queue(1, static_cast<std::size_t>(-1));
    if (!sender.Push(work)) {
        detail::RunGuarded(work);
    }
}

}  // namespace tasks
