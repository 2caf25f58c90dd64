// xdg-open, found on PATH, in a child of its own; a detached thread reaps it.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/open_page.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace platform {

Status OpenPage(std::string_view address) {
    std::string program = "xdg-open";
    std::string argument(address);
    char* argv[] = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser it may start must not keep the launcher's sockets and files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return Status::Error(program + ": " + std::strerror(failed));
    }
    ReapInBackground(child);
    return {};
}

}  // namespace platform
