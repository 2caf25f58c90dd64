// The launcher under load: many pages while broadcasts stream and pages come
// and go, and a flood of commands from one page. Thread and memory figures
// are read from /proc, so they are taken for the native launcher only.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "launcher_process.h"
#include "page_client.h"

namespace {

using namespace std::chrono_literals;

const std::string kEmptyCommand = R"({"command":"error","message":"Вы прислали пустую команду"})";
const std::string kBadJson = R"({"command":"error","message":"Ошибка чтения json запроса"})";
const std::string kBusy = R"({"command":"error","message":"Лаунчер занят, повторите позже"})";

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB, "VmHWM").
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The process's open sockets: its listeners and its connections.
int SocketCount(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[256];
            const std::string path = folder + "/" + entry->d_name;
            const ssize_t size = ::readlink(path.c_str(), target, sizeof target - 1);
            if (size > 0 && std::string_view(target, size).rfind("socket:", 0) == 0) {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;
}

// Polls `condition` for up to `timeout`.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Samples a process's thread count and resident memory until stopped.
class Peaks {
  public:
    explicit Peaks(pid_t pid)
        : sampler_([this, pid] {
              while (!stop_) {
                  threads_ = std::max(threads_.load(), StatusField(pid, "Threads"));
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~Peaks() { Stop(); }
    void Stop() {
        stop_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
    }
    long threads() const { return threads_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> threads_{0};
    std::thread sampler_;
};

class Load : public ::testing::Test {
  protected:
    void SetUp() override { launcher.Start(); }

    // Runs the pool and the ordered sender once, so that their threads count
    // in the start level.
    void WarmUp(e2e::PageClient& page) {
        page.Send(R"({"command":"getVersionLauncher"})");
        ASSERT_TRUE(page.ReceiveContaining("getVersionLauncher"));
        std::this_thread::sleep_for(300ms);
    }

    bool native() const { return !launcher.underWine(); }
    e2e::LauncherProcess launcher;
};

// The marker broadcasts: two forced error replies, sent on the driver's
// reading task in the order the driver sends them.
std::string Marker(const std::string& reply) {
    return reply == kEmptyCommand ? "E" : reply == kBadJson ? "B" : "";
}

TEST_F(Load, HundredPagesUnderChurnReceiveEveryForcedBroadcastInOrder) {
    constexpr int kPages = 100, kBroadcasts = 1000;
    e2e::PageClient driver;
    WarmUp(driver);
    const pid_t pid = launcher.pid();
    const long startThreads = native() ? StatusField(pid, "Threads") : 0;
    const long startMemory = native() ? StatusField(pid, "VmRSS") : 0;
    const int startSockets = native() ? SocketCount(pid) : 0;

    std::vector<std::unique_ptr<e2e::PageClient>> pages;
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(std::make_unique<e2e::PageClient>());
    }
    std::mt19937 random(15);
    std::string pattern;
    for (int i = 0; i < kBroadcasts; ++i) {
        pattern += random() % 2 ? "E" : "B";
    }

    // Pages that connect and vanish (or close) at random while the broadcasts
    // stream; what each received must be an unbroken stretch of the pattern.
    std::atomic<bool> streaming{true};
    std::atomic<int> churned{0}, broken{0};
    std::thread churn([&] {
        std::mt19937 chance(11);
        while (streaming) {
            auto page = std::make_unique<e2e::PageClient>();
            std::this_thread::sleep_for(std::chrono::milliseconds(chance() % 20));
            std::string seen;
            while (auto message = page->Receive(0ms)) {
                seen += Marker(*message);
            }
            if (pattern.find(seen) == std::string::npos) {
                ++broken;
            }
            chance() % 2 ? page->Vanish() : page->Close();
            ++churned;
        }
    });
    Peaks peaks(native() ? pid : ::getpid());
    for (char mark : pattern) {
        driver.Send(mark == 'E' ? "undefined" : "[]");
        if (random() % 8 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Every page, the driver among them, gets every marker in order.
    std::vector<std::string> received(kPages + 1);
    for (int i = 0; i <= kPages; ++i) {
        e2e::PageClient& page = i == kPages ? driver : *pages[i];
        while (received[i].size() < pattern.size()) {
            auto message = page.Receive(20s);
            if (!message) {
                break;
            }
            received[i] += Marker(*message);
        }
        EXPECT_EQ(received[i], pattern) << "page " << i;
    }
    streaming = false;
    churn.join();
    peaks.Stop();
    EXPECT_EQ(broken, 0);
    EXPECT_GT(churned, 0);
    std::cout << "[ figures  ] " << kPages + 1 << " pages, " << kBroadcasts
              << " forced broadcasts, " << churned << " pages came and went\n";
    if (!native()) {
        return;
    }
    // The registry holds exactly the live pages: each registered page has
    // its socket open, each one let go has it closed.
    EXPECT_TRUE(Eventually([&] { return SocketCount(pid) == startSockets + kPages; }))
        << SocketCount(pid) << " sockets, expected " << startSockets + kPages;
    pages.clear();
    EXPECT_TRUE(Eventually([&] { return SocketCount(pid) == startSockets; }))
        << SocketCount(pid) << " sockets, expected " << startSockets;
    EXPECT_TRUE(Eventually([&] { return StatusField(pid, "Threads") <= startThreads; }))
        << StatusField(pid, "Threads") << " threads, " << startThreads << " at the start";
    std::cout << "[ figures  ] threads: " << startThreads << " at the start, peak "
              << peaks.threads() << ", " << StatusField(pid, "Threads")
              << " at the end; resident memory: " << startMemory << " kB at the start, "
              << StatusField(pid, "VmHWM") << " kB peak, " << StatusField(pid, "VmRSS")
              << " kB at the end\n";
}

TEST_F(Load, AFloodOfCommandsRunsOnTheBoundedPool) {
    constexpr int kCommands = 3000;
    e2e::PageClient page;
    WarmUp(page);
    const pid_t pid = launcher.pid();
    const long startThreads = native() ? StatusField(pid, "Threads") : 0;
    const long startMemory = native() ? StatusField(pid, "VmRSS") : 0;
    Peaks peaks(native() ? pid : ::getpid());
    for (int i = 0; i < kCommands; ++i) {
        page.Send(i % 2 ? R"({"command":"getVersionLauncher"})" : R"({"command":"getAllConfig"})");
    }
    // Every command gets its reply or the busy reply.
    int answered = 0, busy = 0;
    while (answered < kCommands) {
        auto message = page.Receive(20s);
        if (!message) {
            break;
        }
        ++answered;
        busy += *message == kBusy;
    }
    peaks.Stop();
    EXPECT_EQ(answered, kCommands);
    std::cout << "[ figures  ] " << kCommands << " commands, " << busy << " answered busy\n";
    if (!native()) {
        return;
    }
    // No thread per command: the pool and the sender were running already.
    EXPECT_LE(peaks.threads(), startThreads);
    std::cout << "[ figures  ] threads: " << startThreads << " at the start, peak "
              << peaks.threads() << "; resident memory: " << startMemory << " kB at the start, "
              << StatusField(pid, "VmHWM") << " kB peak, " << StatusField(pid, "VmRSS")
              << " kB at the end\n";
}

}  // namespace
