// The elevated start on Linux: no elevation prompt to show, so the program is
// started directly; a Windows program goes through Wine when it is installed.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/spawn_posix.h"

namespace platform {

namespace {

bool EndsWithExe(std::string_view program) {
    if (program.size() < 4) {
        return false;
    }
    std::string suffix(program.substr(program.size() - 4));
    for (char& c : suffix) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return suffix == ".exe";
}

// The first executable "wine" in PATH; empty when there is none.
std::string FindWine() {
    const std::string path = Environment("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string folder = path.substr(start, end - start);
        // An empty PATH entry is the current folder; never look there.
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/wine";
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

// Told by the task that waits for the child when it has ended.
class StartedChild : public StartedProgram {
  public:
    bool Running() override { return !ended_.load(); }
    void MarkEnded() { ended_ = true; }

  private:
    std::atomic<bool> ended_{false};
};

}  // namespace

Result<std::shared_ptr<StartedProgram>> StartElevated(const std::string& program,
                                                      const std::string& args,
                                                      const std::string& folder) {
    // As on Windows: a text with a NUL can't be handed over; the program
    // then can't be started, args with one mean no parameters, a folder with
    // one the launcher's own.
    if (program.find('\0') != std::string::npos) {
        return Status::Error(std::strerror(EINVAL));
    }
    Result<std::vector<std::string>> words =
        args.find('\0') != std::string::npos ? std::vector<std::string>() : ShellWords(args);
    if (!words) {
        return words.status();
    }
    const std::string directory = folder.find('\0') != std::string::npos ? std::string() : folder;
    std::vector<std::string> arguments;
    if (EndsWithExe(program)) {
        if (std::string wine = FindWine(); !wine.empty()) {
            // Wine itself would start and only then fail to find the
            // program: look for it first, so the failure is told.
            std::filesystem::path file = PathFromUtf8(program);
            if (file.is_relative() && !directory.empty()) {
                file = PathFromUtf8(directory) / file;
            }
            if (::access(file.c_str(), F_OK) != 0) {
                return Status::Error(std::strerror(errno));
            }
            arguments.push_back(std::move(wine));
        }
    }
    arguments.push_back(program);
    arguments.insert(arguments.end(), words->begin(), words->end());
    auto child = std::make_shared<StartedChild>();
    if (Status started = Spawn(arguments, PathFromUtf8(directory), Reaping::waitInBackground,
                               [child] { child->MarkEnded(); });
        !started) {
        return started;
    }
    return std::shared_ptr<StartedProgram>(std::move(child));
}

}  // namespace platform
