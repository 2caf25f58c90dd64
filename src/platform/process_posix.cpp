// Starting programs on POSIX with posix_spawn: a new session, the null device
// on the standard streams, no inherited descriptors.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace platform {

namespace {

// Frees the spawn attributes and file actions on every way out.
struct SpawnSettings {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSettings() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

int Prepare(SpawnSettings& settings, const std::filesystem::path& folder) {
    // The launcher blocks the exit signals on its threads and may ignore
    // others; a child starts from the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int error = posix_spawnattr_setsigmask(&settings.attributes, &none);
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&settings.attributes, &all);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSID |
                                                                   POSIX_SPAWN_SETSIGMASK |
                                                                   POSIX_SPAWN_SETSIGDEF);
    }
    for (int stream = 0; error == 0 && stream <= 2; ++stream) {
        error = posix_spawn_file_actions_addopen(&settings.actions, stream, "/dev/null",
                                                 stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The listening socket and open files stay with this process.
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
    }
    if (error == 0 && !folder.empty()) {
        error = posix_spawn_file_actions_addchdir_np(&settings.actions, folder.c_str());
    }
    return error;
}

}  // namespace

Status Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
             Reaping reaping, std::function<void()> ended) {
    if (arguments.empty()) {
        return Status::Error(std::strerror(EINVAL));
    }
    SpawnSettings settings;
    if (const int error = Prepare(settings, folder); error != 0) {
        return Status::Error(std::strerror(error));
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // glibc reports a failed exec (missing file, no permission, bad format)
    // here rather than through the child's exit status.
    const int error =
        posix_spawn(&child, argv[0], &settings.actions, &settings.attributes, argv.data(), environ);
    if (error != 0) {
        return Status::Error(std::strerror(error));
    }
    if (reaping == Reaping::waitInBackground) {
        ReapInBackground(child, std::move(ended));
    }
    return {};
}

void ReapInBackground(pid_t child, std::function<void()> ended) {
    try {
        std::thread([child, ended] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            if (ended) {
                ended();
            }
        }).detach();
    } catch (const std::system_error&) {
        // Not watched, so not taken for running.
        if (ended) {
            ended();
        }
    }
}

Status StartDetached(const std::filesystem::path& program) {
    if (Status started = Spawn({program.string()}, {}, Reaping::none); !started) {
        return Status::Error("start " + Utf8(program) + ": " + started.error());
    }
    return {};
}

Status MakeExecutable(const std::filesystem::path& file) {
    if (::chmod(file.c_str(), 0700) != 0) {
        return Status::Error("chmod " + Utf8(file) + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace platform
