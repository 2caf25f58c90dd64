// Updates from several hosts against the same update from healthy hosts, in
// one run: an empty folder filled from local HTTP servers that publish the
// same files (60 files of 3 MiB that don't compress, 180 MiB), each
// connection held to about 2 MB/s, the storage address and its mirrors
// listed in the manifest.
//   one host:      the update from the storage address alone (for scale);
//   three hosts:   storage and two mirrors, all healthy;
//   one dies:      the same, one mirror gone (its connections cut, nothing
//                  answering) a third of the way through (target: at most
//                  1.3 times the three healthy hosts);
//   two equal:     storage and one mirror of weight 1: each one's part of
//                  the bytes (target: 40 to 60 %);
//   wrong bytes:   storage, a healthy mirror and one that answers every file
//                  with other bytes: how many files it was asked for
//                  (target: at most 2).
// Every run must end with every file in place.
//
// usage: hosts_bench [DATA_DIR] [ROUNDS]
//   DATA_DIR keeps the generated files between runs (default
//   /tmp/launcher-hosts-bench); ROUNDS defaults to 1.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 3 * kMiB;
constexpr int kFiles = 60;
constexpr std::uint64_t kTotal = kFiles * kFileSize;

std::string FileName(int i) {
    return "asset" + std::to_string(100 + i) + ".bin";
}

void Generate(const fs::path& data) {
    bench::PublishNoise(data / "patch", kFiles, kFileSize, FileName);
}

// A host of the published files: every file answered at about 2 MB/s per
// connection, ranges honoured; or, `wrong`, other bytes of the same length.
class Host {
  public:
    Host(const fs::path& patch, bool wrong) : server_(std::in_place) {
        static const std::string other(kFileSize, 'x');
        for (int i = 0; i < kFiles; ++i) {
            const fs::path file = patch / FileName(i);
            server_->Route("/patch/" + FileName(i), [file, wrong](const HttpRequest&) {
                HttpResponse response;
                if (wrong) {
                    response.body = other;
                } else {
                    response.file = file;
                    response.ranges = HttpResponse::Ranges::honour;
                    response.etag = "\"same everywhere\"";
                }
                response.pieceSize = 16 * 1024;
                response.pieceDelay = std::chrono::milliseconds(8);
                return response;
            });
        }
        server_->Route("/patch/client.db", [patch](const HttpRequest&) {
            HttpResponse response;
            response.file = patch / "client.db";
            return response;
        });
        url_ = server_->url("/patch/");
    }
    const std::string& url() const { return url_; }
    std::uint64_t bytes() const { return server_ ? server_->BytesServed() : bytes_; }
    std::size_t filesAsked() const {
        std::set<std::string> asked;
        for (const std::string& path : server_->Requests()) {
            if (!path.ends_with("client.db")) {
                asked.insert(path);
            }
        }
        return asked.size();
    }
    // Stops answering: every connection closed, the port shut.
    void Die() {
        bytes_ = server_->BytesServed();
        server_.reset();
    }

  private:
    std::optional<HttpServer> server_;
    std::string url_;
    std::uint64_t bytes_ = 0;
};

double Update(std::int64_t id, const fs::path& folder, const fs::path& manifest,
              const Host& storage, const std::vector<patchset::Mirror>& mirrors) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (Status listed = patchset::WriteMirrors(manifest, mirrors); !listed) {
        std::fprintf(stderr, "listing the mirrors: %s\n", listed.error().c_str());
        std::exit(1);
    }
    download::updateLinker request;
    request.UpdateDirID = id;
    request.List = storage.url() + "client.db";
    request.Storage = storage.url();
    const auto start = Clock::now();
    download::Start(*json::Encode(request));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<download::Event> events = download::EventLogCopy();
    if (events.empty() || events.back().Message != "Обновление успешно завершено") {
        std::fprintf(stderr, "the update ended with: %s\n",
                     events.empty() ? "" : events.back().Message.c_str());
        std::exit(1);
    }
    return seconds;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-hosts-bench");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    Generate(data);
    bench::UseDataFolder(data / "launcher-home");
    const fs::path folder = data / "target";
    const fs::path patch = data / "patch";
    const fs::path manifest = patch / "client.db";
    const std::int64_t id = bench::RegisterFolder(folder);

    double oneHost = 1e9, threeHosts = 1e9, oneDies = 1e9;
    double worstShare = 50;
    std::size_t mostWrongFiles = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            Host storage(patch, false);
            oneHost = std::min(oneHost, Update(id, folder, manifest, storage, {}));
        }
        {
            Host storage(patch, false), second(patch, false), third(patch, false);
            threeHosts = std::min(threeHosts, Update(id, folder, manifest, storage,
                                                     {{second.url(), 1}, {third.url(), 1}}));
        }
        {
            Host storage(patch, false), second(patch, false), third(patch, false);
            std::atomic<bool> done{false};
            std::thread killer([&] {
                while (!done) {
                    if (storage.bytes() + second.bytes() + third.bytes() >= kTotal / 3) {
                        third.Die();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            oneDies = std::min(oneDies, Update(id, folder, manifest, storage,
                                               {{second.url(), 1}, {third.url(), 1}}));
            done = true;
            killer.join();
        }
        {
            Host storage(patch, false), mirror(patch, false);
            Update(id, folder, manifest, storage, {{mirror.url(), 1}});
            const std::uint64_t total = storage.bytes() + mirror.bytes();
            const double share = Percent(storage.bytes(), total);
            if (std::abs(share - 50) > std::abs(worstShare - 50)) {
                worstShare = share;
            }
        }
        {
            Host storage(patch, false), mirror(patch, false), wrong(patch, true);
            Update(id, folder, manifest, storage, {{mirror.url(), 1}, {wrong.url(), 1}});
            mostWrongFiles = std::max(mostWrongFiles, wrong.filesAsked());
        }
    }
    (void)patchset::WriteMirrors(manifest, {});
    fs::remove_all(folder);

    std::printf("update of %d x %llu MiB, about 2 MB/s per connection, best of %d\n", kFiles,
                static_cast<unsigned long long>(kFileSize / kMiB), rounds);
    std::printf("%-34s %9.2fs\n", "one host", oneHost);
    std::printf("%-34s %9.2fs\n", "three healthy hosts", threeHosts);
    std::printf("%-34s %9.2fs\n", "three hosts, one dies at 1/3", oneDies);
    std::printf("%-34s %10.3f (target <= 1.3)\n", "one dies / three healthy", oneDies / threeHosts);
    std::printf("%-34s %9.1f%% (target 40..60 %%)\n", "two equal hosts: storage's bytes",
                worstShare);
    std::printf("%-34s %10zu (target <= 2)\n", "files asked of a wrong-bytes host", mostWrongFiles);
    return 0;
}
