/*
 * Runs the launcher under test as a child process, natively or through Wine, and lets a test watch
 * and end it. Start waits for the port to fall free, forks through StartDetached, then polls the
 * captured output and port 17580 until the launcher answers HTTP. The state behind it all is pid_,
 * which is positive only while a child is still to be reaped, and starts_, which numbers the
 * output files. The port is fixed, so only one launcher can serve at a time, and both Start and
 * Kill wait for it to be released.
 */
#include "launcher_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

// A file that can't be opened reads as an empty string, so polling may begin before the child has
// created its output file.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The first variable set wins: WINEPREFIX as it stands, then LAUNCHER_WINE_SCRATCH with "prefix"
// added, then the user's cache folder.
std::filesystem::path WinePrefix() {
    if (const char* prefix = std::getenv("WINEPREFIX")) {
        return prefix;
    }
    const char* scratch = std::getenv("LAUNCHER_WINE_SCRATCH");
    if (scratch) {
        return std::filesystem::path(scratch) / "prefix";
    }
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const std::filesystem::path base = cache
                                           ? std::filesystem::path(cache)
                                           : std::filesystem::path(std::getenv("HOME")) / ".cache";
    return base / "launcher-wine" / "prefix";
}

}  // namespace

LauncherProcess::LauncherProcess() {
    // The environment can replace the binary built in as LAUNCHER_BINARY; an .exe extension alone
    // decides that it runs under Wine.
    const char* underTest = std::getenv("LAUNCHER_UNDER_TEST");
    binary_ = underTest ? underTest : LAUNCHER_BINARY;
    underWine_ = binary_.extension() == ".exe";
    std::random_device random;
    scratch_ =
        std::filesystem::temp_directory_path() / ("launcher-e2e-" + std::to_string(random()));
    std::filesystem::create_directories(scratch_);
    if (underWine_) {
        const char* user = std::getenv("USER");
        dataFolder_ = WinePrefix() / "drive_c" / "users" / (user ? user : "root") / "AppData" /
                      "Roaming" / "dustLoom";
        // The Wine prefix outlives the test, unlike scratch_, so data of an earlier run has to be
        // cleared here.
        std::filesystem::remove_all(dataFolder_);
    } else {
        dataFolder_ = scratch_ / "data" / "dustLoom";
    }
}

LauncherProcess::~LauncherProcess() {
    // The launcher must be gone before its folder is removed, or it could still write there. The
    // error code keeps a failed removal from throwing out of the destructor.
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
}

// Returns right after the fork, without waiting for the launcher to serve. Each start gets its own
// output file, stdout-0.txt, then stdout-1.txt, so a restart keeps what the earlier one printed.
void LauncherProcess::StartDetached() {
    const std::filesystem::path out = scratch_ / ("stdout-" + std::to_string(starts_++) + ".txt");
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A test process that dies must not leave a launcher holding the port.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // XDG_DATA_HOME has to agree with the native dataFolder_ set in the constructor. If the
        // exec fails, the child exits with 127, which Start reports as a launcher that ended.
        if (!underWine_) {
            ::setenv("HOME", (scratch_ / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
            ::execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
        } else {
            const std::string runner = std::string(SOURCE_DIR) + "/scripts/wine-run";
            ::execl(runner.c_str(), runner.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
}

void LauncherProcess::Start() {
    // Another test's launcher may still be going away.
    WaitForPortFree(std::chrono::seconds(30));
    StartDetached();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(underWine_ ? 60 : 15);
    while (std::chrono::steady_clock::now() < deadline) {
        // Ours once it has said so, hasn't failed to listen, and the port answers.
        const std::string out = Stdout();
        if (out.find("listen tcp") != std::string::npos) {
            throw std::runtime_error("the launcher could not listen: " + out);
        }
        // The port is bound early in the start-up; only serving answers on it.
        if (out.find("Лаунчер запущен") != std::string::npos && Serves(17580)) {
            return;
        }
        int status = 0;
        // A launcher that has ended is reported at once instead of at the deadline. This call also
        // reaps it, so pid_ is cleared.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the launcher ended at start: " + Stdout());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the launcher did not start serving");
}

// Gives the exit code, or 128 plus the signal number: a launcher ended by SIGKILL (9) yields 137.
// Empty means that the time ran out, with the process still running, or that there was none to
// wait for.
std::optional<int> LauncherProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Signals the whole process group, which takes in children such as those of the Wine runner, then
// the process itself in case it has not yet made its group. Does nothing when no child is left.
void LauncherProcess::Kill() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the number may be given to another process, so it must not be signalled
        // again.
        pid_ = -1;
        WaitForPortFree(std::chrono::seconds(10));
    }
}

void LauncherProcess::Signal(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

// Joins the output of every start in order, so text printed before a restart is still found after
// it.
std::string LauncherProcess::Stdout() const {
    std::string all;
    for (int i = 0; i < starts_; ++i) {
        all += ReadAll(scratch_ / ("stdout-" + std::to_string(i) + ".txt"));
    }
    return all;
}

std::vector<std::string> LauncherProcess::LogFiles() const {
    std::vector<std::filesystem::path> paths;
    // A log folder that doesn't exist yet gives an empty list rather than an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder_ / "log", ec)) {
        paths.push_back(entry.path());
    }
    // Directory order is unspecified; sorting by path makes the result repeatable.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> contents;
    for (const auto& path : paths) {
        contents.push_back(ReadAll(path));
    }
    return contents;
}

bool LauncherProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The logs are read at least once, even with a timeout of zero.
    do {
        for (const auto& content : LogFiles()) {
            if (content.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

namespace {
// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call ends here too, since connecting on -1 fails. On success the caller owns
    // the descriptor and must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

bool PortOpen(unsigned short port) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Stricter than PortOpen: a bound port accepts connections before anything handles them, so this
// asks for a page and wants at least one byte back within a second. Any HTTP status counts.
bool Serves(unsigned short port) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nConnection: close\r\n\r\n";
    bool answered = false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        // poll also reports a connection closed by the other side; recv then returns 0, which is
        // no answer.
        answered = ::poll(&readable, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    }
    ::close(fd);
    return answered;
}

// Returns quietly at the timeout even if the port is still taken.
void WaitForPortFree(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (PortOpen(17580) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2e
