// The client update against peer tools on the same generated client (about
// 2 GiB in about 10,000 files, 0 bytes to 256 MiB), in one run:
//   check:    an update of a folder that already matches (every file hashed)
//             against `xargs -P<cores> -n64 xxhsum -H3` over the same files,
//             warm cache;
//   download: an update of an empty folder from a local HTTP server against
//             `curl --parallel --parallel-max 5` fetching the same published
//             files plus `gzip -d` of the compressed ones (5 files at a time).
// Each side runs several times, alternating; the best times give the ratio.
// The update runs in a child process of its own, which reports its peak
// resident memory.
//
// usage: download_bench [DATA_DIR] [ROUNDS]
//   DATA_DIR keeps the generated client between runs (default
//   /tmp/launcher-download-bench); ROUNDS defaults to 3.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "files/files.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "platform/processors.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct ClientFile {
    std::string name;
    std::uint64_t size;
};

// A fixed, reproducible client: a few huge files, some medium, many small.
std::vector<ClientFile> Layout() {
    std::mt19937_64 random(651);
    std::vector<ClientFile> files;
    auto folderOf = [&](std::size_t i) {
        return "data" + std::to_string(i % 40) + "/part" + std::to_string(i % 7) + "/";
    };
    const std::uint64_t huge[] = {256, 128, 128, 64, 64, 64, 64, 32, 32, 32, 32, 32, 32, 32, 32};
    for (std::size_t i = 0; i < std::size(huge); ++i) {
        files.push_back({"big/file" + std::to_string(i) + ".pak", huge[i] * kMiB});
    }
    std::uniform_int_distribution<std::uint64_t> small(0, 51200);
    for (std::size_t i = 0; i < 8000; ++i) {
        files.push_back(
            {folderOf(i) + "s" + std::to_string(i) + ".dat", i % 500 == 0 ? 0 : small(random)});
    }
    std::uniform_int_distribution<std::uint64_t> medium(51201, 900 * 1024);
    for (std::size_t i = 0; i < 1985; ++i) {
        files.push_back({folderOf(i) + "m" + std::to_string(i) + ".bin", medium(random)});
    }
    return files;
}

// Bytes from a 16-letter alphabet: gzip halves them, roughly as it does game data.
void Fill(std::string& block, std::uint64_t& state) {
    for (char& c : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>('a' + (state & 15));
    }
}

struct Published {
    std::string file;
    std::int64_t size;
    std::string hash;
};

// Writes one client file and its published entry.
Published Generate(const ClientFile& file, const fs::path& client, const fs::path& patch,
                   std::uint64_t seed) {
    const fs::path target = client / file.name;
    fs::create_directories(target.parent_path());
    const bool compressed = file.size > patchset::kVerbatimLimit;
    const std::string published = compressed ? file.name + ".gzip" : file.name;
    fs::create_directories((patch / published).parent_path());
    std::ofstream out(target, std::ios::binary);
    std::ofstream entry(patch / published, std::ios::binary);
    patchset::FileHasher hasher;
    patchset::GzipWriter gzip(1);
    const patchset::ByteSink toEntry = [&](std::string_view bytes) {
        entry.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return Status();
    };
    std::string block;
    std::uint64_t state = seed * 2654435761u + 1;
    for (std::uint64_t left = file.size; left > 0;) {
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
        Fill(block, state);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        hasher.Update(block);
        if (compressed) {
            (void)gzip.Write(block, toEntry);
        } else {
            (void)toEntry(block);
        }
        left -= block.size();
    }
    if (compressed) {
        (void)gzip.Finish(toEntry);
    }
    return {published, static_cast<std::int64_t>(file.size), hasher.Text()};
}

void WriteManifest(const fs::path& path, const std::vector<Published>& rows) {
    fs::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT "
                 "NULL); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO clients VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (const Published& row : rows) {
        sqlite3_bind_text(insert, 1, row.file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, row.size);
        sqlite3_bind_text(insert, 3, row.hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void GenerateAll(const fs::path& data) {
    const fs::path marker = data / "complete";
    if (fs::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating the client and its patch set in %s ...\n", data.c_str());
    fs::remove_all(data);
    const std::vector<ClientFile> layout = Layout();
    std::vector<Published> rows(layout.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < platform::LogicalProcessorCount(); ++i) {
        workers.emplace_back([&] {
            for (std::size_t index = next++; index < layout.size(); index = next++) {
                rows[index] =
                    Generate(layout[index], data / "client", data / "site" / "patch", index);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    WriteManifest(data / "site" / "patch" / "client.db", rows);
    std::ofstream(marker) << "ok\n";
}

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

// The update in a child process: its time for the run and its peak memory.
struct Measured {
    double seconds = 0;
    long peakKiB = 0;
};

Measured RunOurs(const std::string& self, const fs::path& data, const fs::path& folder,
                 const std::string& base) {
    const fs::path report = data / "ours.txt";
    const std::string command = "'" + self + "' --update '" + data.string() + "' '" +
                                folder.string() + "' '" + base + "' >/dev/null";
    TimeCommand(command);
    Measured measured;
    std::ifstream in(report);
    std::string outcome;
    in >> measured.seconds >> measured.peakKiB;
    std::getline(in >> std::ws, outcome);
    if (outcome != "Обновление успешно завершено" && outcome != "Все файлы на месте") {
        std::fprintf(stderr, "the update ended with: %s\n", outcome.c_str());
        std::exit(1);
    }
    return measured;
}

// Child: a data folder of its own, one registered folder, one update.
int UpdateChild(const fs::path& data, const fs::path& folder, const std::string& base) {
    const fs::path home = data / "launcher-home";
    fs::remove_all(home);
    platform::SetEnvironment("HOME", home.string());
    platform::SetEnvironment("XDG_DATA_HOME", (home / "data").string());
    fs::create_directories(folder);
    files::ClientChronicleSave save;
    save.Chronicle = "bench";
    save.Dir = folder.string();
    save.Domain = "d";
    save.ServerID = 1;
    files::SaveDir(*json::Encode(save));
    download::updateLinker request;
    request.UpdateDirID = files::ReadFolderList("bench")->Clients->front().ID;
    request.List = base + "/patch/client.db";
    request.Storage = base + "/patch";
    const std::string message = *json::Encode(request);

    const auto start = Clock::now();
    download::Start(message);
    const double seconds = Seconds(Clock::now() - start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::vector<download::Event> events = download::EventLogCopy();
    std::ofstream(data / "ours.txt") << seconds << ' ' << usage.ru_maxrss << ' '
                                     << (events.empty() ? "" : events.back().Message) << '\n';
    return 0;
}

std::string CurlList(const fs::path& data, const std::string& base, const fs::path& target) {
    const fs::path list = data / "curl.txt";
    std::ofstream out(list);
    for (const ClientFile& file : Layout()) {
        const std::string published =
            file.size > patchset::kVerbatimLimit ? file.name + ".gzip" : file.name;
        out << "url = \"" << base << "/patch/" << published << "\"\n";
        out << "output = \"" << (target / published).string() << "\"\n";
    }
    return list.string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--update") {
        return UpdateChild(argv[2], argv[3], argv[4]);
    }
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-download-bench");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string self = platform::Utf8(platform::ExecutablePath());
    const unsigned cores = platform::LogicalProcessorCount();
    GenerateAll(data);

    testing_support::HttpServer server(data / "site");
    const std::string base = server.url("");

    // Check phase, warm cache: the peer reads everything once first.
    const std::string xxhsum = "cd '" + (data / "client").string() +
                               "' && find . -type f -print0 | xargs -0 -P" + std::to_string(cores) +
                               " -n64 xxhsum -H3 >/dev/null";
    TimeCommand(xxhsum);
    double bestPeerCheck = 1e9;
    Measured bestOursCheck{1e9, 0};
    for (int round = 0; round < rounds; ++round) {
        bestPeerCheck = std::min(bestPeerCheck, TimeCommand(xxhsum));
        const Measured ours = RunOurs(self, data, data / "client", base);
        bestOursCheck.seconds = std::min(bestOursCheck.seconds, ours.seconds);
        bestOursCheck.peakKiB = std::max(bestOursCheck.peakKiB, ours.peakKiB);
    }

    // Download phase into empty folders.
    const fs::path peerTarget = data / "peer-download";
    const fs::path oursTarget = data / "ours-download";
    const std::string curlList = CurlList(data, base, peerTarget);
    const std::string fetch =
        "curl --parallel --parallel-max 5 --create-dirs -s -S -K '" + curlList + "'";
    const std::string unpack = "find '" + peerTarget.string() +
                               "' -name '*.gzip' -print0 | xargs -0 -r -P5 -n1 gzip -d -S .gzip";
    double bestPeerDownload = 1e9, bestFetch = 0, bestUnpack = 0;
    Measured bestOursDownload{1e9, 0};
    for (int round = 0; round < rounds; ++round) {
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
        const Measured ours = RunOurs(self, data, oursTarget, base);
        bestOursDownload.seconds = std::min(bestOursDownload.seconds, ours.seconds);
        bestOursDownload.peakKiB = std::max(bestOursDownload.peakKiB, ours.peakKiB);
    }
    fs::remove_all(oursTarget);

    std::printf("%-9s %10s %10s %7s %14s\n", "phase", "launcher", "peer", "ratio", "launcher peak");
    std::printf("%-9s %9.2fs %9.2fs %7.2f %11ld KiB\n", "check", bestOursCheck.seconds,
                bestPeerCheck, bestOursCheck.seconds / bestPeerCheck, bestOursCheck.peakKiB);
    std::printf("%-9s %9.2fs %9.2fs %7.2f %11ld KiB\n", "download", bestOursDownload.seconds,
                bestPeerDownload, bestOursDownload.seconds / bestPeerDownload,
                bestOursDownload.peakKiB);
    std::printf("(peer download: curl %.2fs, gzip -d %.2fs)\n", bestFetch, bestUnpack);
    return 0;
}
