// The one way the POSIX services start programs: posix_spawn in a session of
// its own, standard streams on /dev/null, every other descriptor closed, the
// signal mask and dispositions reset. Private to src/platform.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

enum class Reaping {
    // This process goes on running: a task waits for the child so that it
    // leaves no zombie behind.
    waitInBackground,
    // This process ends right after; the child is handed to init.
    none,
};

// Starts `arguments[0]` (a path, not looked up in PATH) with `arguments`,
// in `folder` when it isn't empty. The error is the system's text for the
// failure of the start, e.g. "No such file or directory".
// `ended`, when given, is called on the waiting task once the child has
// ended (only with `Reaping::waitInBackground`).
Status Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
             Reaping reaping, std::function<void()> ended = {});

// Waits for `child` on a thread of its own, so that it leaves no zombie, then
// calls `ended` if given. When no thread can be started the child stays a
// zombie until this process ends, and `ended` is called at once.
void ReapInBackground(pid_t child, std::function<void()> ended = {});

}  // namespace platform
