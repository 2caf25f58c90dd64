/*
 * Passes lines from many callers to one detached writer thread, which the first push starts. The
 * writer swaps out the whole queue under the lock and writes it unlocked, so pushes continue
 * meanwhile. One condition variable serves both the writer and those waiting in `Drain`.
 */
#include "main/log_queue.h"

#include <system_error>
#include <thread>
#include <utility>

namespace logging::detail {

void QueuedOutput::Push(std::string line) {
    std::unique_lock guard(lock_);
    if (writer_ == Writer::none) {
        try {
            // Lives as long as the process, as the log does.
            std::thread([this] { Run(); }).detach();
            writer_ = Writer::running;
        } catch (const std::system_error&) {
            writer_ = Writer::unavailable;
        }
    }
    if (writer_ == Writer::unavailable) {
        write_(line);  // under the lock, so lines stay whole
        return;
    }
    // Counts only queued lines, not the batch being written; a line longer than the limit is
    // dropped even when the queue is empty.
    if (bytes_ + line.size() > limit_) {
        ++dropped_;
        return;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

void QueuedOutput::Drain(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // An empty queue is not enough, since the writer may still hold a batch. A timeout returns
    // silently.
    changed_.wait_for(guard, timeout, [this] { return lines_.empty() && !writing_; });
}

void QueuedOutput::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return !lines_.empty() || dropped_ > 0; });
        std::deque<std::string> lines;
        lines.swap(lines_);
        const std::size_t dropped = std::exchange(dropped_, 0);
        bytes_ = 0;
        writing_ = true;
        guard.unlock();
        if (dropped > 0) {
            write_(std::to_string(dropped) +
                   " log lines were dropped here: the output was blocked\n");
        }
        for (const std::string& line : lines) {
            write_(line);
        }
        guard.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

}  // namespace logging::detail
