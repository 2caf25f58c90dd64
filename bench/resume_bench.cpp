// A download whose connection is cut every 64 MiB against the same download
// without cuts, in one run: an update of an empty folder from a local HTTP
// server that publishes four 256 MiB files (1 GiB). With cuts, each answer
// ends after 64 MiB of body and the update resumes it with a range.
//   served/needed: the body bytes the server sent over the bytes of the
//                  files (target at most 1.02);
//   time ratio:    the update with cuts over the update without (target at
//                  most 1.1).
// Each side runs several times, alternating; the best times give the ratio.
//
// usage: resume_bench [DATA_DIR] [ROUNDS]
//   DATA_DIR keeps the generated files between runs (default
//   /tmp/launcher-resume-bench); ROUNDS defaults to 3.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_update.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 256 * kMiB;
constexpr int kFiles = 4;
constexpr std::uint64_t kCutEvery = 64 * kMiB;

std::string FileName(int i) {
    return "big" + std::to_string(i) + ".bin";
}

void Generate(const fs::path& data) {
    bench::PublishNoise(data / "site" / "patch", kFiles, kFileSize, FileName);
}

struct Measured {
    double seconds = 0;
    std::uint64_t served = 0;
};

// One update of the emptied folder from `server`.
Measured Update(std::int64_t id, const fs::path& folder,
                const testing_support::HttpServer& server) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::uint64_t servedBefore = 0;
    for (int i = 0; i < kFiles; ++i) {
        servedBefore += server.BytesServed("/patch/" + FileName(i));
    }
    download::updateLinker request;
    request.UpdateDirID = id;
    request.List = server.url("/patch/client.db");
    request.Storage = server.url("/patch");
    const auto start = Clock::now();
    download::Start(*json::Encode(request));
    Measured measured;
    measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<download::Event> events = download::EventLogCopy();
    if (events.empty() || events.back().Message != "Обновление успешно завершено") {
        std::fprintf(stderr, "the update ended with: %s\n",
                     events.empty() ? "" : events.back().Message.c_str());
        std::exit(1);
    }
    for (int i = 0; i < kFiles; ++i) {
        measured.served += server.BytesServed("/patch/" + FileName(i));
    }
    measured.served -= servedBefore;
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-resume-bench");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    Generate(data);
    bench::UseDataFolder(data / "launcher-home");
    const fs::path folder = data / "target";
    const std::int64_t id = bench::RegisterFolder(folder);

    const fs::path patch = data / "site" / "patch";
    testing_support::HttpServer whole(data / "site");
    testing_support::HttpServer cutting(data / "site");
    for (int i = 0; i < kFiles; ++i) {
        cutting.Route("/patch/" + FileName(i), [&patch, i](const testing_support::HttpRequest&) {
            testing_support::HttpResponse response;
            response.file = patch / FileName(i);
            response.ranges = testing_support::HttpResponse::Ranges::honour;
            response.etag = "\"v" + std::to_string(i) + "\"";
            response.cutAfter = kCutEvery;
            return response;
        });
    }

    Measured bestWhole{1e9, 0}, bestCut{1e9, 0};
    std::uint64_t mostServedWithCuts = 0;
    for (int round = 0; round < rounds; ++round) {
        const Measured plain = Update(id, folder, whole);
        const Measured withCuts = Update(id, folder, cutting);
        bestWhole.seconds = std::min(bestWhole.seconds, plain.seconds);
        bestCut.seconds = std::min(bestCut.seconds, withCuts.seconds);
        mostServedWithCuts = std::max(mostServedWithCuts, withCuts.served);
    }
    fs::remove_all(folder);

    const double needed = static_cast<double>(kFiles * kFileSize);
    std::printf("download of %d x %llu MiB, cut every %llu MiB (%llu cuts)\n", kFiles,
                static_cast<unsigned long long>(kFileSize / kMiB),
                static_cast<unsigned long long>(kCutEvery / kMiB),
                static_cast<unsigned long long>(kFiles * (kFileSize / kCutEvery - 1)));
    std::printf("%-22s %9.2fs\n", "without cuts", bestWhole.seconds);
    std::printf("%-22s %9.2fs\n", "with cuts", bestCut.seconds);
    std::printf("%-22s %10.3f (target <= 1.1)\n", "time ratio",
                bestCut.seconds / bestWhole.seconds);
    std::printf("%-22s %10.4f (target <= 1.02)\n", "served/needed",
                static_cast<double>(mostServedWithCuts) / needed);
    return 0;
}
