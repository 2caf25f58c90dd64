// The real launcher binary, started for one test with a data folder of its
// own, standard output and error captured; ended when the object goes.
// LAUNCHER_UNDER_TEST names another binary to drive (a Launcher.exe runs
// under Wine, whose data folder lives inside its prefix).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class LauncherProcess {
  public:
    // A scratch folder per test; the data folder is cleared when it is Wine's.
    LauncherProcess();
    ~LauncherProcess();

    // Runs `binary` from now on in place of the launcher under test (of the
    // same system: a Windows program runs under Wine).
    void UseBinary(const std::filesystem::path& binary) { binary_ = binary; }

    // Starts the launcher and waits until it serves HTTP (or until it exited).
    void Start();
    // Starts without waiting for the port (for a launcher expected to end).
    void StartDetached();
    // Waits for the process to end; its exit status, or none on timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    void Kill();
    // Sends a signal (Linux builds).
    void Signal(int signal);

    bool underWine() const { return underWine_; }
    // The program that runs: the launcher under test unless `UseBinary` said otherwise.
    const std::filesystem::path& binary() const { return binary_; }
    // The process id while it runs (under Wine, that of the Wine loader).
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dataFolder() const { return dataFolder_; }
    const std::filesystem::path& scratch() const { return scratch_; }
    std::string Stdout() const;
    // The contents of every log file in the data folder, in name order.
    std::vector<std::string> LogFiles() const;
    // True once some log file holds `text` (polls up to `timeout`).
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    std::filesystem::path scratch_;
    std::filesystem::path dataFolder_;
    std::filesystem::path binary_;
    bool underWine_ = false;
    pid_t pid_ = -1;
    int starts_ = 0;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(unsigned short port);
// True when an HTTP server answers a request on 127.0.0.1:port within a second.
bool Serves(unsigned short port);
// Waits until nothing listens on the launcher's port any more.
void WaitForPortFree(std::chrono::milliseconds timeout);

}  // namespace e2e
