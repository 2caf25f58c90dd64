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

void OnThreads(unsigned threads, const std::function<void()>& work) {
    std::vector<std::thread> started;
    started.reserve(threads > 0 ? threads - 1 : 0);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            started.emplace_back([&work] { detail::RunGuarded(work); });
        } catch (const std::system_error&) {
            break;  // the threads already running do the work
        }
    }
    detail::RunGuarded(work);
    for (std::thread& thread : started) {
        thread.join();
    }
}

void ParallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t)>& each) {
    ParallelFor(
        count, threads, [] { return false; }, each);
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<bool()>& stop,
                 const std::function<void(std::size_t)>& each) {
    struct NoState {};
    ParallelFor(
        count, threads, stop, [] { return NoState{}; },
        [&](NoState&, std::size_t index) { each(index); });
}

}  // namespace tasks
