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

    enum class WhenFull { refuse, wait };

    // False when the queue is full (and `whenFull` is `refuse`) or no worker
    // runs to take the job. A wait ends as soon as a worker takes a job: the
    // workers of a queue that waits never wait themselves, and one of them
    // that queues more work of its own is never held up by it.
    bool Push(std::function<void()> work, WhenFull whenFull = WhenFull::refuse) {
        std::unique_lock guard(lock_);
        if (!StartWorkersLocked()) {
            return false;
        }
        if (jobs_.size() >= capacity_) {
            if (whenFull == WhenFull::refuse) {
                return false;
            }
            if (current != this) {
                room_.wait(guard, [this] { return jobs_.size() < capacity_; });
            }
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
        current = this;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            detail::RunGuarded(job);
        }
    }

    const unsigned workers_;
    const std::size_t capacity_;
    // Guards jobs_ and started_.
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    unsigned started_ = 0;
    // The queue whose worker this thread is, if any.
    static thread_local const Queue* current;
};

thread_local const Queue* Queue::current = nullptr;

}  // namespace

bool Submit(std::function<void()> work) {
    // Never destroyed: workers may still run while the process ends.
    static Queue& pool = *new Queue(kPoolWorkers, kPoolQueue);
    return pool.Push(std::move(work));
}

void InOrder(std::function<void()> work) {
    // One worker keeps the order. A sender that finds the queue full waits
    // for room: its broadcasts only queue frames for the pages, so the
    // worker never waits for anything and the wait is short.
    static Queue& sender = *new Queue(1, kInOrderQueue);
    if (!sender.Push(work, Queue::WhenFull::wait)) {
        detail::RunGuarded(work);
    }
}

}  // namespace tasks
