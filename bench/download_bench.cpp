// The client update against peer tools on the same generated client (10,000
// files, about 2.3 GB, 0 bytes to 256 MiB), in one run:
//   check:      an update of a folder that already matches (every file hashed)
//               against `xargs -P<cores> -n64 xxhsum -H3` over the same files,
//               warm cache;
//   cold check: the same with the page cache dropped before each side (needs
//               root; `cat` of the same files, just as parallel, for scale);
//   download:   an update of an empty folder from a local HTTP server against
//               `curl --parallel --parallel-max 5` fetching the same published
//               files plus `gzip -d` of the compressed ones (5 files at a time);
//   memory:     the update's peak anonymous memory in its check and download
//               phases at 10,000 files and at a larger client (100,000 files,
//               about 6.3 GB, by default), which should stay the same.
// Each side runs several times, alternating; the best times give the ratio.
// The update runs in a child process of its own, which samples its anonymous
// memory (RssAnon) every few milliseconds and reports the peak of each phase
// and its peak resident set.
//
// usage: download_bench [DATA_DIR] [ROUNDS] [LARGE_FILES] [PHASES]
//   DATA_DIR keeps the generated clients between runs, one folder per file
//   count (default /tmp/launcher-download-bench); ROUNDS defaults to 3;
//   LARGE_FILES is the file count of the larger client (0 leaves it out);
//   PHASES picks some of "check", "cold" and "download" (comma-separated,
//   default all): the cold check syncs and drops the caches of the whole
//   machine, which a shared machine may rather do without.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "bench_update.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "platform/paths.h"
#include "platform/processors.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

double TimeCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(Clock::now() - start);
}

constexpr const char* kDropCaches = "/proc/sys/vm/drop_caches";

bool CanDropCaches() {
    return access(kDropCaches, W_OK) == 0;
}

// Writes dirty pages out and drops the page cache, so the next read comes
// from the disk.
void DropCaches() {
    sync();
    std::ofstream(kDropCaches) << "3\n";
}

// The update in a child process: its time for the run and its memory.
struct Measured {
    double seconds = 1e9;
    long checkAnonKiB = 0;     // peak RssAnon while checking (and reading the manifest)
    long downloadAnonKiB = 0;  // peak RssAnon while downloading
    long peakRssKiB = 0;       // getrusage's maximum resident set

    void KeepBest(const Measured& other) {
        seconds = std::min(seconds, other.seconds);
        checkAnonKiB = std::max(checkAnonKiB, other.checkAnonKiB);
        downloadAnonKiB = std::max(downloadAnonKiB, other.downloadAnonKiB);
        peakRssKiB = std::max(peakRssKiB, other.peakRssKiB);
    }
};

Measured RunOurs(const std::string& self, const fs::path& data, const fs::path& folder,
                 const std::string& base) {
    const fs::path report = data / "ours.txt";
    const std::string command = "'" + self + "' --update '" + data.string() + "' '" +
                                folder.string() + "' '" + base + "' >/dev/null 2>&1";
    TimeCommand(command);
    Measured measured;
    std::ifstream in(report);
    std::string outcome;
    in >> measured.seconds >> measured.checkAnonKiB >> measured.downloadAnonKiB >>
        measured.peakRssKiB;
    std::getline(in >> std::ws, outcome);
    if (outcome != "Обновление успешно завершено" && outcome != "Все файлы на месте") {
        std::fprintf(stderr, "the update ended with: %s\n", outcome.c_str());
        std::exit(1);
    }
    return measured;
}

long AnonKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
        status.ignore(256, '\n');
    }
    return 0;
}

// Samples the process's anonymous memory until destroyed, keeping the peak
// of the check and of the download phase apart.
class MemorySampler {
  public:
    MemorySampler()
        : thread_([this] {
              // Status 0 comes before the check, and again just before the
              // download phase; whatever follows that is the download's.
              bool checked = false;
              bool downloading = false;
              while (!done_) {
                  const long anon = AnonKiB();
                  const download::RunStatus status = download::ReadStatus();
                  checked = checked || status == download::RunStatus::checking;
                  downloading = downloading || status == download::RunStatus::downloading ||
                                (checked && status == download::RunStatus::idle);
                  long& peak = downloading ? download_ : check_;
                  peak = std::max(peak, anon);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~MemorySampler() { Stop(); }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long check() const { return check_; }
    long download() const { return download_; }

  private:
    std::atomic<bool> done_{false};
    long check_ = 0;
    long download_ = 0;
    std::thread thread_;
};

// Child: a data folder of its own, one registered folder, one update.
int UpdateChild(const fs::path& data, const fs::path& folder, const std::string& base) {
    bench::UseDataFolder(data / "launcher-home");
    download::updateLinker request;
    request.UpdateDirID = bench::RegisterFolder(folder);
    request.List = base + "/patch/client.db";
    request.Storage = base + "/patch";
    const std::string message = *json::Encode(request);

    MemorySampler sampler;
    const auto start = Clock::now();
    download::Start(message);
    const double seconds = Seconds(Clock::now() - start);
    sampler.Stop();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::vector<download::Event> events = download::EventLogCopy();
    std::ofstream(data / "ours.txt")
        << seconds << ' ' << sampler.check() << ' ' << sampler.download() << ' ' << usage.ru_maxrss
        << ' ' << (events.empty() ? "" : events.back().Message) << '\n';
    return 0;
}

std::string CurlList(const fs::path& data, std::size_t count, const std::string& base,
                     const fs::path& target) {
    const fs::path list = data / "curl.txt";
    std::ofstream out(list);
    for (const bench::ClientFile& file : bench::Layout(count)) {
        const std::string published = bench::PublishedName(file);
        out << "url = \"" << base << "/patch/" << published << "\"\n";
        out << "output = \"" << (target / published).string() << "\"\n";
    }
    return list.string();
}

std::string OverAllFiles(const fs::path& client, unsigned cores, const std::string& tool) {
    return "cd '" + client.string() + "' && find . -type f -print0 | xargs -0 -P" +
           std::to_string(cores) + " -n64 " + tool + " >/dev/null 2>&1";
}

struct Memory {
    Measured check;     // a folder that matches
    Measured download;  // an empty folder
};

// One update of the matching folder and one of an empty folder.
Memory MeasureMemory(const std::string& self, const fs::path& data, const std::string& base) {
    Memory memory;
    memory.check = RunOurs(self, data, data / "client", base);
    const fs::path target = data / "ours-download";
    fs::remove_all(target);
    memory.download = RunOurs(self, data, target, base);
    fs::remove_all(target);
    return memory;
}

void PrintMemory(std::size_t files, const Memory& memory) {
    const Measured& check = memory.check;
    const Measured& download = memory.download;
    std::printf(
        "%7zu files: check %6ld KiB, download %6ld KiB (its check %6ld KiB), peak RSS "
        "%6ld KiB\n",
        files, check.checkAnonKiB, download.downloadAnonKiB, download.checkAnonKiB,
        std::max(check.peakRssKiB, download.peakRssKiB));
}

bool Picked(const std::string& phases, const std::string& phase) {
    return ("," + phases + ",").find("," + phase + ",") != std::string::npos;
}

long WholeRun(const Memory& memory) {
    return std::max(
        {memory.check.checkAnonKiB, memory.download.checkAnonKiB, memory.download.downloadAnonKiB});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--update") {
        return UpdateChild(argv[2], argv[3], argv[4]);
    }
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-download-bench");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t largeCount = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    const std::string phases = argc > 4 ? argv[4] : "check,cold,download";
    const std::string self = platform::Utf8(platform::ExecutablePath());
    const unsigned cores = platform::LogicalProcessorCount();
    constexpr std::size_t kCount = 10000;
    const fs::path data = root / std::to_string(kCount);
    bench::GenerateAll(data, kCount);

    testing_support::HttpServer server(data / "site");
    const std::string base = server.url("");
    const fs::path client = data / "client";

    // Check phase, warm cache: the peer reads everything once first.
    const std::string xxhsum = OverAllFiles(client, cores, "xxhsum -H3");
    const bool check = Picked(phases, "check");
    if (check) {
        TimeCommand(xxhsum);
    }
    double bestPeerCheck = 1e9;
    Measured bestOursCheck;
    for (int round = 0; check && round < rounds; ++round) {
        bestPeerCheck = std::min(bestPeerCheck, TimeCommand(xxhsum));
        bestOursCheck.KeepBest(RunOurs(self, data, client, base));
    }

    // Check phase, cold cache.
    const bool cold = Picked(phases, "cold") && CanDropCaches();
    double bestPeerCold = 1e9, bestCatCold = 1e9;
    Measured bestOursCold;
    const std::string cat = OverAllFiles(client, cores, "cat");
    for (int round = 0; cold && round < rounds; ++round) {
        DropCaches();
        bestPeerCold = std::min(bestPeerCold, TimeCommand(xxhsum));
        DropCaches();
        bestOursCold.KeepBest(RunOurs(self, data, client, base));
        DropCaches();
        bestCatCold = std::min(bestCatCold, TimeCommand(cat));
    }

    // Download phase into empty folders.
    const fs::path peerTarget = data / "peer-download";
    const fs::path oursTarget = data / "ours-download";
    const std::string curlList = CurlList(data, kCount, base, peerTarget);
    const std::string fetch =
        "curl --parallel --parallel-max 5 --create-dirs -s -S -K '" + curlList + "'";
    const std::string unpack = "find '" + peerTarget.string() +
                               "' -name '*.gzip' -print0 | xargs -0 -r -P5 -n1 gzip -d -S .gzip";
    double bestPeerDownload = 1e9, bestFetch = 0, bestUnpack = 0;
    Measured bestOursDownload;
    const bool download = Picked(phases, "download");
    for (int round = 0; download && round < rounds; ++round) {
        fs::remove_all(peerTarget);
        fs::remove_all(oursTarget);
        const double fetched = TimeCommand(fetch);
        const double unpacked = TimeCommand(unpack);
        if (fetched + unpacked < bestPeerDownload) {
            bestPeerDownload = fetched + unpacked;
            bestFetch = fetched;
            bestUnpack = unpacked;
        }
        fs::remove_all(peerTarget);
        bestOursDownload.KeepBest(RunOurs(self, data, oursTarget, base));
    }
    fs::remove_all(oursTarget);

    std::printf("%-10s %10s %10s %7s\n", "phase", "launcher", "peer", "ratio");
    if (check) {
        std::printf("%-10s %9.2fs %9.2fs %7.2f\n", "check", bestOursCheck.seconds, bestPeerCheck,
                    bestOursCheck.seconds / bestPeerCheck);
    }
    if (cold) {
        std::printf("%-10s %9.2fs %9.2fs %7.2f   (target: at most 1.00; cat: %.2fs)\n",
                    "cold check", bestOursCold.seconds, bestPeerCold,
                    bestOursCold.seconds / bestPeerCold, bestCatCold);
    } else if (Picked(phases, "cold")) {
        std::printf("%-10s (left out: %s is not writable; run as root)\n", "cold check",
                    kDropCaches);
    }
    if (download) {
        std::printf("%-10s %9.2fs %9.2fs %7.2f   (curl %.2fs, gzip -d %.2fs)\n", "download",
                    bestOursDownload.seconds, bestPeerDownload,
                    bestOursDownload.seconds / bestPeerDownload, bestFetch, bestUnpack);
    }

    // Memory, from the runs above and at the larger client.
    std::printf("peak anonymous memory of the update:\n");
    const Memory small{bestOursCheck, bestOursDownload};
    PrintMemory(kCount, small);
    if (largeCount > 0) {
        const fs::path largeData = root / std::to_string(largeCount);
        bench::GenerateAll(largeData, largeCount);
        testing_support::HttpServer largeServer(largeData / "site");
        const Memory large = MeasureMemory(self, largeData, largeServer.url(""));
        PrintMemory(largeCount, large);
        std::printf(
            "whole run: %ld KiB at %zu files, %ld KiB at %zu files (%.2fx); target: "
            "below 65536 KiB\n",
            WholeRun(small), kCount, WholeRun(large), largeCount,
            static_cast<double>(WholeRun(large)) / static_cast<double>(WholeRun(small)));
    }
    return 0;
}
