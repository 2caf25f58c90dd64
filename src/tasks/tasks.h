// Tasks of their own: work started on a new thread that nobody waits for
// (command handlers, short broadcast tasks, background settings changes).
// An exception that escapes the work is logged, never lets the process die.
#pragma once

#include <functional>

namespace tasks {

void Start(std::function<void()> work);

}  // namespace tasks
