// Download control measured against its own targets in one run, on updates
// of an emptied folder from a local HTTP server (files of bytes that do not
// compress, published verbatim, served with validators and ranges):
//   limit L:      the bytes the run took over 10 s (after 2 s to settle) over
//                 L x 10 s, at 1, 10 and 100 MiB/s (target 0.95 to 1.05), the
//                 unlimited rate beside them as the peer;
//   change:       the rate from 1 s after a change of the limit on for 3 s,
//                 over the new limit (target 0.95 to 1.05), down and up;
//   pause:        bytes the server sent from 1 s after a pause until the
//                 resume (target 0), how long the transfers took to end, and
//                 the bytes served over the bytes of the files once the
//                 resumed run is done (target at most 1.01);
//   time left:    "secondsLeft" 10 s into a run at a steady 4 MiB/s over the
//                 time the run then really took (target 0.8 to 1.2).
// The rates are the run's own count of bytes ("bytesLoaded"); the server's
// count is shown beside them (it runs ahead by what the sockets buffer).
//
// usage: control_bench [DATA_DIR]
//   DATA_DIR keeps the generated files between runs (default
//   /tmp/launcher-control-bench).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_update.h"
#include "config/config.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct PatchSet {
    std::string folder;  // below the site
    int files;
    std::uint64_t fileSize;
};
// Enough for 12 s at 100 MiB/s; and a small one that a steady 4 MiB/s
// brings in about 20 s.
const PatchSet kLarge{"large", 5, 300 * kMiB};
const PatchSet kSmall{"small", 2, 40 * kMiB};

std::string FileName(int i) {
    return "part" + std::to_string(i) + ".bin";
}

void Generate(const fs::path& site, const PatchSet& set) {
    const fs::path patch = site / set.folder;
    const fs::path marker = patch / "complete";
    if (fs::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating %d files of %llu MiB in %s ...\n", set.files,
                 static_cast<unsigned long long>(set.fileSize / kMiB), patch.c_str());
    std::vector<std::string> names;
    for (int i = 0; i < set.files; ++i) {
        names.push_back(FileName(i));
    }
    bench::WriteIncompressibleSet(patch, names, set.fileSize,
                                  set.fileSize + static_cast<std::uint64_t>(set.files));
    std::ofstream(marker) << "ok\n";
}

void SetLimit(std::uint64_t kib) {
    config::SetConfig(R"({"command":"setConfig","param":"downloadSpeedLimit","value":)" +
                      std::to_string(kib) + "}");
}

std::int64_t Loaded() {
    return download::StatusJSON().BytesLoaded;
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One update of the emptied folder from `set`, on a thread of its own.
class Run {
  public:
    Run(std::int64_t id, const fs::path& folder, const testing_support::HttpServer& server,
        const PatchSet& set)
        : server_(server), set_(set) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        servedBefore_ = Served();
        download::updateLinker request;
        request.UpdateDirID = id;
        request.List = server.url("/" + set.folder + "/client.db");
        request.Storage = server.url("/" + set.folder);
        const std::string message = *json::Encode(request);
        thread_ = std::thread([message] { download::Start(message); });
        // Under way once the first bytes are in.
        while (Loaded() <= 0) {
            std::this_thread::sleep_for(5ms);
        }
        started_ = Clock::now();
    }
    ~Run() {
        if (thread_.joinable()) {
            download::Stop("");
            thread_.join();
        }
    }
    void Finish() { thread_.join(); }
    Clock::time_point started() const { return started_; }

    // Body bytes the server sent for this run so far.
    std::uint64_t Served() const {
        std::uint64_t served = 0;
        for (int i = 0; i < set_.files; ++i) {
            served += server_.BytesServed("/" + set_.folder + "/" + FileName(i));
        }
        return served - servedBefore_;
    }

  private:
    const testing_support::HttpServer& server_;
    const PatchSet& set_;
    std::uint64_t servedBefore_ = 0;
    Clock::time_point started_;
    std::thread thread_;
};

// The run's bytes per second over `span`, and the server's.
struct Rate {
    double run = 0, server = 0;
};
Rate Measure(const Run& run, std::chrono::milliseconds span) {
    const std::int64_t loaded = Loaded();
    const std::uint64_t served = run.Served();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double seconds = Since(start);
    return {static_cast<double>(Loaded() - loaded) / seconds,
            static_cast<double>(run.Served() - served) / seconds};
}

double MiB(double bytes) {
    return bytes / static_cast<double>(kMiB);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-control-bench");
    Generate(data / "site", kLarge);
    Generate(data / "site", kSmall);
    bench::UseDataFolder(data / "launcher-home");
    const fs::path folder = data / "target";
    const std::int64_t id = bench::RegisterFolder(folder);
    testing_support::HttpServer server(data / "site");

    std::printf("%-34s %12s %12s %10s\n", "", "run MiB/s", "server MiB/s", "ratio");
    {
        SetLimit(0);
        Run run(id, folder, server, kLarge);
        // Short: unlimited, the run is over in a few seconds.
        std::this_thread::sleep_for(500ms);
        const Rate rate = Measure(run, 2s);
        std::printf("%-34s %12.1f %12.1f %10s\n", "no limit (the peer)", MiB(rate.run),
                    MiB(rate.server), "");
    }
    for (const std::uint64_t limit : {1u, 10u, 100u}) {
        SetLimit(limit * 1024);
        Run run(id, folder, server, kLarge);
        std::this_thread::sleep_for(2s);
        const Rate rate = Measure(run, 10s);
        const std::string name = "limit " + std::to_string(limit) + " MiB/s over 10 s";
        std::printf("%-34s %12.2f %12.2f %10.3f (target 0.95 to 1.05)\n", name.c_str(),
                    MiB(rate.run), MiB(rate.server), MiB(rate.run) / static_cast<double>(limit));
    }
    for (const auto& [from, to] : {std::pair{20u, 4u}, std::pair{4u, 40u}}) {
        SetLimit(from * 1024);
        Run run(id, folder, server, kLarge);
        std::this_thread::sleep_for(2s);
        SetLimit(to * 1024);
        std::this_thread::sleep_for(1s);
        const Rate rate = Measure(run, 3s);
        const std::string name =
            "change " + std::to_string(from) + " to " + std::to_string(to) + " MiB/s, 1 s on";
        std::printf("%-34s %12.2f %12.2f %10.3f (target 0.95 to 1.05)\n", name.c_str(),
                    MiB(rate.run), MiB(rate.server), MiB(rate.run) / static_cast<double>(to));
    }

    // Paused unlimited, and at a limit: limited, the server's socket buffers
    // hold bytes it counts as sent that the pause then throws away.
    for (const std::uint64_t limit : {0u, 20u}) {
        SetLimit(limit * 1024);
        Run run(id, folder, server, kLarge);
        std::this_thread::sleep_for(limit == 0 ? 1s : 2s);
        const auto paused = Clock::now();
        download::Pause("");
        // The moment the server's count stops growing: every transfer has ended.
        std::uint64_t last = run.Served();
        auto lastGrowth = paused;
        while (Since(paused) < 3.0) {
            std::this_thread::sleep_for(5ms);
            if (const std::uint64_t now = run.Served(); now != last) {
                last = now;
                lastGrowth = Clock::now();
            }
        }
        const double ended = std::chrono::duration<double>(lastGrowth - paused).count();
        std::this_thread::sleep_for(1s);  // the pause lasts 4 s in all
        const std::uint64_t atOneSecond = last;
        const std::uint64_t atResume = run.Served();
        SetLimit(0);
        download::Resume("");
        run.Finish();
        const double needed = static_cast<double>(kLarge.files * kLarge.fileSize);
        const std::string name =
            limit == 0 ? std::string("no limit") : "limit " + std::to_string(limit) + " MiB/s";
        std::printf(
            "pause (%s): transfers ended %.3f s after it; %llu bytes from 1 s after it to "
            "the resume (target 0); served/needed %.4f once resumed and done (target <= "
            "1.01)\n",
            name.c_str(), ended, static_cast<unsigned long long>(atResume - atOneSecond),
            static_cast<double>(run.Served()) / needed);
    }

    {
        SetLimit(4 * 1024);
        Run run(id, folder, server, kSmall);
        std::this_thread::sleep_for(10s);
        const download::StatusInfo status = download::StatusJSON();
        const auto asked = Clock::now();
        run.Finish();
        const double real = Since(asked);
        std::printf("time left at 10 s: %lld s told, %.1f s taken: %.3f (target 0.8 to 1.2)\n",
                    static_cast<long long>(status.SecondsLeft), real,
                    static_cast<double>(status.SecondsLeft) / real);
        SetLimit(0);
    }
    fs::remove_all(folder);
    return 0;
}
