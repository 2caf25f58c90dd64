// Where the launcher's work runs. Nothing here lets a failed thread creation
// end the process: it is an error value, or the work runs on the caller.
//
// - `Start`: a thread of its own that nobody waits for, for work that lives
//   long (the tray, a self-update check, background settings changes).
// - `Submit`: the handler pool, a few workers behind a bounded queue. A long
//   run (an update, a generator run) holds one worker while it lasts; each
//   refuses a second run of its kind, so they never fill the pool.
// - `InOrder`: one sender that runs its work in the order it was posted, for
//   broadcasts that leave without their sender waiting (events, statuses).
// - `ParallelFor`: a few threads that take the next index until none is left
//   (`OnThreads` for work that draws its own pieces).
//
// An exception that escapes any work is logged, never lets the process die.
// Everything here may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

#include "base/result.h"
#include "tasks/guarded.h"

namespace tasks {

// Starts `work` on a new thread; an error when the system refuses one.
Status Start(std::function<void()> work);

// The handler pool's size and the number of jobs that may wait for a worker.
inline constexpr unsigned kPoolWorkers = 8;
inline constexpr std::size_t kPoolQueue = 64;

// Queues `work` for the handler pool; false when the queue is full (or no
// worker could be started), and then `work` never runs.
bool Submit(std::function<void()> work);

// The most jobs that wait for the ordered sender.
inline constexpr std::size_t kInOrderQueue = 4096;

// Queues `work` for the ordered sender. Never refuses: when the queue is full
// the caller waits until the sender has taken a job (the sender's own work
// never waits); when the sender's thread can't be started, the work runs on
// the caller.
void InOrder(std::function<void()> work);

// Runs `work` on up to `threads` threads at once, the caller being one of
// them, and returns once every one has returned. When a thread can't be
// started, fewer run (at least the caller).
void OnThreads(unsigned threads, const std::function<void()>& work);

// Runs `each(0)`, ..., `each(count - 1)` on up to `threads` threads, the
// caller being one of them, and returns once all are done. Each thread takes
// the next index not yet taken. When a thread can't be started, the others
// (at least the caller) do its share.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& each);
// As above; once `stop()` is true no further index begins.
void ParallelFor(std::size_t count, unsigned threads, const std::function<bool()>& stop,
                 const std::function<void(std::size_t)>& each);

// As above, and every thread first makes state of its own with `makeState()`
// and hands it to each `each(state, index)` it runs.
template <typename MakeState, typename Each>
void ParallelFor(std::size_t count, unsigned threads, const std::function<bool()>& stop,
                 const MakeState& makeState, const Each& each) {
    std::atomic<std::size_t> next{0};
    OnThreads(static_cast<unsigned>(std::min<std::size_t>(count, threads)), [&] {
        auto state = makeState();
        for (std::size_t index = next++; index < count && !stop(); index = next++) {
            detail::RunGuarded([&] { each(state, index); });
        }
    });
}

}  // namespace tasks
