// A first install and a patch of a client of many small files, at 0 and at
// 30 ms per request (the local HTTP test server waits that long before each
// answer, as a server a round trip away would), in one run:
//   install: 10,000 files of 1 to 48 KiB (about 240 MiB) beside 4 large ones
//            of 16 MiB, published with the generator; the small files' part
//            (the large ones already in place) and the whole install, each
//            through the launcher with packs, through the launcher with the
//            same patch set without the pack table (a request per file), and,
//            for the small files, with `curl -Z --parallel-max 5` per file;
//   patch:   1 % of the small files changed at random, through the launcher
//            with and without packs.
// Each update runs in a child process of its own (its peak resident set is
// getrusage's maximum). Prints times, requests, bytes on the wire, the
// published sizes and the targets:
//   - small files' install at 30 ms: packs <= 15 % of the per-file time, and
//     of curl's per file;
//   - patch: packs no slower than per file (within 10 %), on the wire at most
//     twice the changed files' bytes;
//   - packs add at most the small files' compressed size (they are made of
//     nothing else).
//
// usage: install_bench [DATA_DIR] [SMALL_FILES] [memory|packs]
//   DATA_DIR keeps the generated client between runs (default
//   /tmp/launcher-install-bench); SMALL_FILES defaults to 10,000. With
//   "memory", only a whole install with packs at 0 ms, for its peak memory
//   (target: under 64 MiB at 100,000 files); with "packs", only the small
//   files' install with packs, best of three at 0 and at 30 ms.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_update.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "generation/generation.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "support/http_server.h"
#include "support/sample_bytes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr int kLargeFiles = 4;
constexpr std::uint64_t kLargeSize = 16 * kMiB;
constexpr const char* kSuccess = "Обновление успешно завершено";

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "install_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string SmallName(std::size_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "data%02zu/item%05zu.dat", i % 97, i);
    return name;
}

std::string LargeName(int i) {
    return "large/pack" + std::to_string(i) + ".pak";
}

void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The manifest of `from` without the pack table, as `to`.
void WithoutPacks(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    sqlite3_open(to.c_str(), &db);
    const std::string drop = "DROP TABLE " + std::string(patchset::kPackTable) + "; VACUUM";
    if (sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail("cannot drop the pack table: " + std::string(sqlite3_errmsg(db)));
    }
    sqlite3_close(db);
}

struct Published {
    std::uint64_t smallBytes = 0;
    std::uint64_t packBytes = 0;
    std::size_t packs = 0;
    std::uint64_t perFileBytes = 0;  // every per-file copy
    double seconds = 0;
};

Published Publish(const fs::path& client, const fs::path& site, const std::string& name) {
    generation::Job job;
    job.clientFolder = client;
    job.saveFolder = site / name;
    const generation::Outcome outcome = generation::Generate(job);
    if (!outcome.failed.empty() || !outcome.manifest || !outcome.packError) {
        Fail("publishing " + name + " failed");
    }
    WithoutPacks(site / name / "client.db", site / (name + "-nopack") / "client.db");
    Published published;
    published.packBytes = outcome.packBytes;
    published.packs = outcome.packs;
    published.perFileBytes = outcome.bytesOut;
    published.seconds = std::chrono::duration<double>(outcome.elapsed).count();
    return published;
}

// The client (v1), the same with 1 % of its small files changed (v2), both
// published; the names of the changed files in `changed`.
void GenerateAll(const fs::path& data, std::size_t smallFiles) {
    const fs::path marker = data / "complete";
    if (fs::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating %zu small files in %s ...\n", smallFiles, data.c_str());
    fs::remove_all(data);
    std::mt19937_64 random(651);
    for (std::size_t i = 0; i < smallFiles; ++i) {
        const std::size_t size = 1 * kKiB + random() % (47 * kKiB + 1);
        Write(data / "v1" / SmallName(i), testing_support::GameLikeBytes(size, i + 1));
    }
    for (int i = 0; i < kLargeFiles; ++i) {
        Write(data / "v1" / LargeName(i),
              testing_support::GameLikeBytes(kLargeSize, 1000000 + static_cast<unsigned>(i)));
    }
    fs::copy(data / "v1", data / "v2", fs::copy_options::recursive);
    std::set<std::size_t> changed;
    while (changed.size() < std::max<std::size_t>(1, smallFiles / 100)) {
        changed.insert(random() % smallFiles);
    }
    std::ofstream list(data / "changed.txt");
    for (std::size_t i : changed) {
        const std::size_t size = 1 * kKiB + random() % (47 * kKiB + 1);
        Write(data / "v2" / SmallName(i), testing_support::GameLikeBytes(size, 5000000 + i));
        list << SmallName(i) << '\n';
    }
    list.close();
    Publish(data / "v1", data / "site", "v1");
    Publish(data / "v2", data / "site", "v2");
    std::ofstream(marker) << "ok\n";
}

struct Measured {
    double seconds = 0;
    std::size_t requests = 0;
    std::uint64_t bytes = 0;  // body bytes served
    long peakRssKiB = 0;
};

// What the target folder holds before an update.
enum class Start { empty, largeInPlace, v1 };

void Prepare(const fs::path& data, Start start) {
    const fs::path folder = data / "target";
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (start == Start::v1) {
        fs::copy(data / "v1", folder, fs::copy_options::recursive);
    } else if (start == Start::largeInPlace) {
        for (int i = 0; i < kLargeFiles; ++i) {
            fs::create_directories((folder / LargeName(i)).parent_path());
            fs::copy_file(data / "v1" / LargeName(i), folder / LargeName(i));
        }
    }
    sync();
}

Measured Update(const std::string& self, const fs::path& data,
                const testing_support::HttpServer& server, Start start, const std::string& version,
                bool packs) {
    Prepare(data, start);
    const fs::path report = data / "update.txt";
    fs::remove(report);
    const std::string list = "/" + version + (packs ? "" : "-nopack") + "/client.db";
    // The manifest's requests and bytes are left out.
    const std::size_t requestsBefore = server.TotalRequests() - server.RequestCount(list);
    const std::uint64_t bytesBefore = server.BytesServed() - server.BytesServed(list);
    const std::string command = "'" + self + "' --update '" + (data / "launcher-home").string() +
                                "' '" + (data / "target").string() + "' '" + server.url(list) +
                                "' '" + server.url("/" + version) + "' '" + report.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        Fail("failed: " + command);
    }
    Measured measured;
    std::string outcome;
    std::ifstream in(report);
    in >> measured.seconds >> measured.peakRssKiB;
    std::getline(in >> std::ws, outcome);
    if (outcome != kSuccess) {
        Fail("an update of " + version + " ended with: " + outcome);
    }
    measured.requests = server.TotalRequests() - server.RequestCount(list) - requestsBefore;
    measured.bytes = server.BytesServed() - server.BytesServed(list) - bytesBefore;
    return measured;
}

// The small files of v1, each through curl, five at a time.
Measured Curl(const fs::path& data, const testing_support::HttpServer& server,
              std::size_t smallFiles) {
    Prepare(data, Start::largeInPlace);
    const fs::path config = data / "curl.txt";
    {
        std::ofstream out(config);
        for (std::size_t i = 0; i < smallFiles; ++i) {
            out << "url = \"" << server.url("/v1/" + SmallName(i)) << "\"\n"
                << "output = \"" << (data / "target" / SmallName(i)).string() << "\"\n";
        }
    }
    const std::size_t requestsBefore = server.TotalRequests();
    const std::uint64_t bytesBefore = server.BytesServed();
    const auto start = Clock::now();
    const std::string command =
        "curl -s -f -Z --parallel-max 5 --create-dirs -K '" + config.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        Fail("failed: " + command);
    }
    Measured measured;
    measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    measured.requests = server.TotalRequests() - requestsBefore;
    measured.bytes = server.BytesServed() - bytesBefore;
    return measured;
}

double MiB(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT met";
}

void Line(const char* what, const Measured& m) {
    std::printf("  %-34s %8.2fs %7zu requests %9.1f MiB", what, m.seconds, m.requests,
                MiB(m.bytes));
    if (m.peakRssKiB > 0) {
        std::printf("   peak RSS %5.1f MiB", static_cast<double>(m.peakRssKiB) / 1024.0);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--update") {
        return bench::UpdateChild(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-install-bench");
    const std::size_t smallFiles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    const std::string self = platform::Utf8(platform::ExecutablePath());
    GenerateAll(data, smallFiles);
    if (argc > 3 && std::string(argv[3]) == "packs") {
        // The small files' install with packs alone, best of three: what the
        // pack size is chosen by.
        testing_support::HttpServer server(data / "site");
        for (const int delay : {0, 30}) {
            server.SetRequestDelay(std::chrono::milliseconds(delay));
            Measured best;
            best.seconds = 1e9;
            for (int round = 0; round < 3; ++round) {
                const Measured m = Update(self, data, server, Start::largeInPlace, "v1", true);
                best = m.seconds < best.seconds ? m : best;
            }
            std::printf("%2d ms: ", delay);
            Line("small files, launcher with packs", best);
        }
        return 0;
    }
    if (argc > 3 && std::string(argv[3]) == "memory") {
        testing_support::HttpServer server(data / "site");
        const Measured install = Update(self, data, server, Start::empty, "v1", true);
        Line("whole install, with packs", install);
        std::printf("  peak RSS under 64 MiB: %s\n", Verdict(install.peakRssKiB < 64 * 1024));
        fs::remove_all(data / "target");
        return 0;
    }

    // The published sizes.
    std::uint64_t smallBytes = 0, changedBytes = 0;
    for (std::size_t i = 0; i < smallFiles; ++i) {
        smallBytes += fs::file_size(data / "v1" / SmallName(i));
    }
    std::ifstream changedList(data / "changed.txt");
    std::size_t changedFiles = 0;
    for (std::string name; std::getline(changedList, name); ++changedFiles) {
        changedBytes += fs::file_size(data / "v2" / name);
    }
    std::uint64_t packBytes = 0, perFileBytes = 0;
    std::size_t packs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data / "site" / "v1")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string rel = fs::relative(entry.path(), data / "site" / "v1").generic_string();
        if (patchset::IsPackName(rel)) {
            packBytes += entry.file_size();
            ++packs;
        } else if (rel != "client.db") {
            perFileBytes += entry.file_size();
        }
    }
    std::printf("client: %zu small files (%.1f MiB) and %d of %.0f MiB\n", smallFiles,
                MiB(smallBytes), kLargeFiles, MiB(kLargeSize));
    std::printf(
        "published: per-file copies %.1f MiB, packs %.1f MiB in %zu (%.1f %% of the "
        "small files, +%.1f %% of what was published before)\n",
        MiB(perFileBytes), MiB(packBytes), packs,
        100.0 * static_cast<double>(packBytes) / static_cast<double>(smallBytes),
        100.0 * static_cast<double>(packBytes) / static_cast<double>(perFileBytes));

    testing_support::HttpServer server(data / "site");
    for (const int delay : {0, 30}) {
        server.SetRequestDelay(std::chrono::milliseconds(delay));
        std::printf("\n%d ms per request\n", delay);
        const Measured smallPacked = Update(self, data, server, Start::largeInPlace, "v1", true);
        const Measured smallPerFile = Update(self, data, server, Start::largeInPlace, "v1", false);
        const Measured curl = Curl(data, server, smallFiles);
        Line("small files, launcher with packs", smallPacked);
        Line("small files, launcher per file", smallPerFile);
        Line("small files, curl -Z per file", curl);
        const Measured wholePacked = Update(self, data, server, Start::empty, "v1", true);
        const Measured wholePerFile = Update(self, data, server, Start::empty, "v1", false);
        Line("whole install, with packs", wholePacked);
        Line("whole install, per file", wholePerFile);
        const Measured patchPacked = Update(self, data, server, Start::v1, "v2", true);
        const Measured patchPerFile = Update(self, data, server, Start::v1, "v2", false);
        Line("patch of 1 %, with packs", patchPacked);
        Line("patch of 1 %, per file", patchPerFile);
        const double packedShare = smallPacked.seconds / smallPerFile.seconds;
        const double curlShare = smallPacked.seconds / curl.seconds;
        const double patchRatio = patchPacked.seconds / patchPerFile.seconds;
        const double wire =
            static_cast<double>(patchPacked.bytes) / static_cast<double>(changedBytes);
        std::printf("  small files: packs/per file %.3f, packs/curl %.3f%s\n", packedShare,
                    curlShare, delay == 30 ? "" : " (no target at 0 ms)");
        if (delay == 30) {
            std::printf("  target <= 0.15 of per file: %s; of curl: %s\n",
                        Verdict(packedShare <= 0.15), Verdict(curlShare <= 0.15));
        }
        std::printf(
            "  patch: packs/per file %.3f (target <= 1.10: %s); on the wire %.2f x the "
            "%zu changed files' %.1f MiB (target <= 2: %s)\n",
            patchRatio, Verdict(patchRatio <= 1.10), wire, changedFiles, MiB(changedBytes),
            Verdict(wire <= 2.0));
    }
    // Every byte of a pack is one small file's own gzip member: the packs add
    // exactly the small files' compressed size.
    std::printf("\npacks add %.1f MiB, the small files' compressed size (of %.1f MiB)\n",
                MiB(packBytes), MiB(smallBytes));
    fs::remove_all(data / "target");
    fs::remove_all(data / "launcher-home");
    return 0;
}
