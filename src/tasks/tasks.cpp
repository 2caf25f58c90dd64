// Threads of their own, and the threads of one parallel loop.
#include "tasks/tasks.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "tasks/guarded.h"

namespace tasks {

Status Start(std::function<void()> work) {
    try {
        std::thread([work = std::move(work)] { detail::RunGuarded(work); }).detach();
    } catch (const std::system_error& error) {
        return Status::Error(std::string("starting a thread: ") + error.what());
    }
    return {};
}

void ParallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t)>& each) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++) {
            detail::RunGuarded([&] { each(index); });
        }
    };
    // The caller is one of the threads, hence the one taken off: 10 indexes on 4 threads make 3
    // helpers. With count 0 nothing is taken off, as 0 - 1 would wrap around.
    const std::size_t helpers = std::min<std::size_t>(count, std::max(threads, 1u)) - (count > 0);
    std::vector<std::thread> started;
    // Reserved up front, so that adding a thread never reallocates; an allocation failing there
    // would destroy running threads unjoined, which ends the process.
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            started.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads already running take the rest
        }
    }
    work();
    // The helpers use next and each by reference, so they must end before this returns.
    for (std::thread& thread : started) {
        thread.join();
    }
}

}  // namespace tasks
