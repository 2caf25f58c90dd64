// One output of the log, written by a thread of its own: a line is queued
// and the caller goes on at once, so an output that blocks (a standard output
// nobody reads) holds up neither the callers nor the other output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace logging::detail {

class QueuedOutput {
  public:
    using Write = std::function<void(std::string_view line)>;
    // Lines that would take the queue past `limit` bytes are dropped, and the
    // output later says how many.
    QueuedOutput(Write write, std::size_t limit) : write_(std::move(write)), limit_(limit) {}

    // Never waits for the output. When no writer thread can be started the
    // line is written at once.
    void Push(std::string line);
    // Waits until every line queued so far is written, or `timeout` passed.
    void Drain(std::chrono::milliseconds timeout);

  private:
    void Run();

    const Write write_;
    const std::size_t limit_;
    // Guards every member below.
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    bool writing_ = false;  // the writer holds lines taken from the queue
    enum class Writer { none, running, unavailable } writer_ = Writer::none;
};

}  // namespace logging::detail
