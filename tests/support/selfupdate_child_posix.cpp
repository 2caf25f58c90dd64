/*
 * Runs a helper program as a child process with a time limit, finds such helpers beside the
 * running test binary and deletes files. RunToEnd passes the arguments on unchanged, polls the
 * child until it ends or its time is up, and turns the outcome into an optional exit code. The
 * removal needs no waiting here, because POSIX lets a file go while a process still has it open.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/paths.h"
#include "support/selfupdate_child.h"

extern char** environ;

namespace testing_support {

std::optional<int> RunToEnd(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) {
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        // These pointers lead into the strings of all, which must not change until the spawn is
        // done.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal has no exit code, so it gives the same empty result as a timeout.
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

std::filesystem::path HelperProgram(const std::string& name) {
    return platform::ExecutablePath().parent_path() / name;
}

}  // namespace testing_support

namespace testing_support {

bool RemoveWhenFree(const std::filesystem::path& file, std::chrono::milliseconds) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return !ec;
}

}  // namespace testing_support
