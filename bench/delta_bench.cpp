// Delta updates against whole-file updates of the same version pairs, in one
// run. The old version is a 256 MiB archive-like file (assets of a few kinds:
// text-like, incompressible, slowly varying samples; no region like another);
// each new version is published with the generator and served by the local
// HTTP test server:
//   (a) 20 regions of 1 MiB replaced at scattered places;
//   (b) 4 KiB inserted near the start;
//   (c) 16 MiB appended;
//   (d) the whole file rewritten.
// A client folder holding the old version is updated through the launcher's
// update run twice per round: with the manifest as published (the delta path)
// and with a copy of it without the piece table (what a launcher that knows
// nothing of pieces sees: the whole-file path). Per pair it prints the
// published size, the bytes the plan says it fetches, the body bytes the
// server sent for the file on each path, their ratio to the published size,
// the time ratio delta/whole (best of the rounds) and the update's peak
// resident set (getrusage's maximum of a child process that runs that one
// update and nothing else), next to the targets.
//
// usage: delta_bench [DATA_DIR] [ROUNDS]
//   DATA_DIR keeps the generated versions between runs (default
//   /tmp/launcher-delta-bench, about 2 GB); ROUNDS defaults to 3.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kOldSize = 256 * kMiB;
constexpr std::uint64_t kAppended = 16 * kMiB;
constexpr const char* kFile = "game.pak";
constexpr const char* kPublished = "game.pak.gzip";

// Bytes like those of a game archive, from a seed: assets of 16 KiB to 512 KiB,
// each of one kind.
class ArchiveBytes {
  public:
    explicit ArchiveBytes(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    void Fill(char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (assetLeft_ == 0) {
                StartAsset();
            }
            --assetLeft_;
            const std::uint64_t r = Next();
            switch (kind_) {
                case Kind::text:  // halves under gzip
                    out[i] = static_cast<char>('a' + (r & 15));
                    break;
                case Kind::packed:  // already compressed: does not shrink
                    out[i] = static_cast<char>(r);
                    break;
                case Kind::samples:  // a slow random walk, as sound or heights
                    sample_ += static_cast<int>(r % 5) - 2;
                    out[i] = static_cast<char>(sample_);
                    break;
            }
        }
    }

  private:
    enum class Kind { text, packed, samples };
    std::uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    void StartAsset() {
        const std::uint64_t r = Next();
        assetLeft_ = 16 * kKiB + r % (496 * kKiB);
        const std::uint64_t pick = (r >> 32) % 10;
        kind_ = pick < 5 ? Kind::text : pick < 7 ? Kind::packed : Kind::samples;
    }
    std::uint64_t state_;
    std::uint64_t assetLeft_ = 0;
    Kind kind_ = Kind::text;
    int sample_ = 0;
};

void Append(std::ofstream& out, ArchiveBytes& bytes, std::uint64_t size) {
    std::string block;
    for (std::uint64_t left = size; left > 0;) {
        block.resize(static_cast<std::size_t>(std::min(left, kMiB)));
        bytes.Fill(block.data(), block.size());
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        left -= block.size();
    }
}

// The first `size` bytes of `in` into `out`.
void CopyBytes(std::ifstream& in, std::ofstream& out, std::uint64_t size) {
    std::string block;
    for (std::uint64_t left = size; left > 0;) {
        block.resize(static_cast<std::size_t>(std::min(left, kMiB)));
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        left -= block.size();
    }
}

struct Pair {
    std::string name;
    std::string what;
    // Writes the new version of the file at `old` to `target`.
    void (*make)(const fs::path& old, const fs::path& target);
};

void ReplaceRegions(const fs::path& old, const fs::path& target) {
    fs::copy_file(old, target, fs::copy_options::overwrite_existing);
    std::fstream file(target, std::ios::binary | std::ios::in | std::ios::out);
    ArchiveBytes replacement(2);
    std::string region(kMiB, '\0');
    const std::uint64_t slot = kOldSize / 20;
    for (std::uint64_t i = 0; i < 20; ++i) {
        // Somewhere in the slot, on no round boundary.
        const std::uint64_t at = i * slot + (i * 2654435761u) % (slot - kMiB);
        replacement.Fill(region.data(), region.size());
        file.seekp(static_cast<std::streamoff>(at));
        file.write(region.data(), static_cast<std::streamsize>(region.size()));
    }
}

void InsertNearStart(const fs::path& old, const fs::path& target) {
    std::ifstream in(old, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    const std::uint64_t at = kMiB + 4321;
    CopyBytes(in, out, at);
    ArchiveBytes inserted(3);
    Append(out, inserted, 4 * kKiB);
    CopyBytes(in, out, kOldSize - at);
}

void AppendAtEnd(const fs::path& old, const fs::path& target) {
    fs::copy_file(old, target, fs::copy_options::overwrite_existing);
    std::ofstream out(target, std::ios::binary | std::ios::app);
    ArchiveBytes appended(4);
    Append(out, appended, kAppended);
}

void Rewrite(const fs::path&, const fs::path& target) {
    std::ofstream out(target, std::ios::binary);
    ArchiveBytes bytes(5);
    Append(out, bytes, kOldSize);
}

const std::vector<Pair> kPairs = {
    {"a", "20 regions of 1 MiB replaced", ReplaceRegions},
    {"b", "4 KiB inserted near the start", InsertNearStart},
    {"c", "16 MiB appended", AppendAtEnd},
    {"d", "fully rewritten", Rewrite},
};

// The gzip -9 size of the appended part of (c), as the target counts it.
std::uint64_t AppendedCompressedSize() {
    ArchiveBytes appended(4);
    patchset::GzipWriter gzip(9);
    std::uint64_t size = 0;
    const patchset::ByteSink count = [&](std::string_view bytes) {
        size += bytes.size();
        return Status();
    };
    std::string block(kMiB, '\0');
    for (std::uint64_t done = 0; done < kAppended; done += kMiB) {
        appended.Fill(block.data(), block.size());
        (void)gzip.Write(block, count);
    }
    (void)gzip.Finish(count);
    return size;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The old version, and per pair the new one's patch set in site/<pair>/patch
// with the manifest without pieces in site/<pair>/whole.
void GenerateAll(const fs::path& data) {
    const fs::path marker = data / "complete";
    if (fs::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating the version pairs in %s ...\n", data.c_str());
    fs::remove_all(data);
    fs::create_directories(data / "old");
    {
        std::ofstream out(data / "old" / kFile, std::ios::binary);
        ArchiveBytes bytes(1);
        Append(out, bytes, kOldSize);
    }
    for (const Pair& pair : kPairs) {
        const fs::path client = data / ("new-" + pair.name);
        const fs::path site = data / "site" / pair.name;
        fs::create_directories(client);
        pair.make(data / "old" / kFile, client / kFile);
        generation::Job job;
        job.clientFolder = client;
        job.saveFolder = site / "patch";
        const generation::Outcome outcome = generation::Generate(job);
        if (!outcome.failed.empty() || !outcome.manifest) {
            Fail("publishing " + pair.name + " failed");
        }
        std::fprintf(stderr, "  (%s) published in %.1fs\n", pair.name.c_str(),
                     std::chrono::duration<double>(outcome.elapsed).count());
        fs::remove_all(client);
        fs::create_directories(site / "whole");
        fs::copy_file(site / "patch" / "client.db", site / "whole" / "client.db");
        sqlite3* db = nullptr;
        sqlite3_open((site / "whole" / "client.db").c_str(), &db);
        const std::string drop = "DROP TABLE " + std::string(patchset::kPieceTable) + "; VACUUM";
        if (sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail("cannot drop the piece table: " + std::string(sqlite3_errmsg(db)));
        }
        sqlite3_close(db);
    }
    std::ofstream(marker) << "ok\n";
}

struct Measured {
    double seconds = 1e9;  // the best of the rounds
    std::uint64_t served = 0;
    long peakRssKiB = 0;
};

// One update of a folder holding the old version, in a child process.
void Update(const std::string& self, const fs::path& data,
            const testing_support::HttpServer& server, const std::string& pair,
            const std::string& manifestFolder, Measured& measured) {
    const fs::path folder = data / "target";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(data / "old" / kFile, folder / kFile);
    // Every update starts with nothing left to write back from before it.
    sync();
    const std::string published = "/" + pair + "/patch/" + kPublished;
    const std::uint64_t servedBefore = server.BytesServed(published);
    const fs::path report = data / "update.txt";
    fs::remove(report);
    const std::string command =
        "'" + self + "' --update '" + (data / "launcher-home").string() + "' '" + folder.string() +
        "' '" + server.url("/" + pair + "/" + manifestFolder + "/client.db") + "' '" +
        server.url("/" + pair + "/patch") + "' '" + report.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        Fail("failed: " + command);
    }
    double seconds = 0;
    long peak = 0;
    std::string outcome;
    std::ifstream in(report);
    in >> seconds >> peak;
    std::getline(in >> std::ws, outcome);
    if (outcome != "Обновление успешно завершено") {
        Fail("the update of " + pair + " ended with: " + outcome);
    }
    measured.seconds = std::min(measured.seconds, seconds);
    measured.served = std::max(measured.served, server.BytesServed(published) - servedBefore);
    measured.peakRssKiB = std::max(measured.peakRssKiB, peak);
}

struct Plan {
    std::uint64_t published = 0;
    patchset::DeltaPlan plan;
    double seconds = 0;
};

Plan PlanFor(const fs::path& data, const std::string& pair) {
    const fs::path manifest = data / "site" / pair / "patch" / "client.db";
    Result<std::vector<patchset::Client>> rows = patchset::ReadManifest(manifest);
    Result<patchset::PieceIndex> index = patchset::PieceIndex::Open(manifest);
    if (!rows || rows->size() != 1 || !index) {
        Fail("cannot read " + manifest.string());
    }
    Result<std::vector<patchset::Piece>> pieces = index->Of(kPublished, rows->front().Size);
    if (!pieces || pieces->empty()) {
        Fail("no pieces for " + std::string(kPublished) + " in " + manifest.string());
    }
    Plan plan;
    plan.published = patchset::PublishedSize(*pieces);
    const auto start = Clock::now();
    Result<patchset::DeltaPlan> made = patchset::PlanDelta(data / "old" / kFile, *pieces);
    plan.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!made) {
        Fail("no plan: " + made.error());
    }
    plan.plan = *made;
    return plan;
}

double Share(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole);
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT met";
}

double MiB(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--update") {
        return bench::UpdateChild(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/launcher-delta-bench");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string self = platform::Utf8(platform::ExecutablePath());
    GenerateAll(data);
    const std::uint64_t appendedCompressed = AppendedCompressedSize();
    testing_support::HttpServer server(data / "site");

    std::printf(
        "delta updates of a %llu MiB archive-like file against whole-file updates, "
        "best of %d rounds\n",
        static_cast<unsigned long long>(kOldSize / kMiB), rounds);
    for (const Pair& pair : kPairs) {
        const Plan plan = PlanFor(data, pair.name);
        Measured delta, whole;
        for (int round = 0; round < rounds; ++round) {
            Update(self, data, server, pair.name, "patch", delta);
            Update(self, data, server, pair.name, "whole", whole);
        }
        const std::uint64_t published = plan.published;
        std::printf("\n(%s) %s: published file %.1f MiB (%llu bytes)\n", pair.name.c_str(),
                    pair.what.c_str(), MiB(published), static_cast<unsigned long long>(published));
        std::printf("  %-22s %10.2f MiB %8.2f %% of published, %zu ranges, planned in %.2fs\n",
                    "plan", MiB(plan.plan.fetchBytes), 100 * Share(plan.plan.fetchBytes, published),
                    plan.plan.ranges, plan.seconds);
        std::printf("  %-22s %10.2f MiB %8.2f %% of published\n", "fetched, delta",
                    MiB(delta.served), 100 * Share(delta.served, published));
        std::printf("  %-22s %10.2f MiB %8.2f %% of published\n", "fetched, whole",
                    MiB(whole.served), 100 * Share(whole.served, published));
        std::printf("  %-22s %9.2fs / %.2fs = %.3f\n", "time delta / whole", delta.seconds,
                    whole.seconds, delta.seconds / whole.seconds);
        std::printf("  %-22s %8ld KiB / %ld KiB\n", "peak RSS delta / whole", delta.peakRssKiB,
                    whole.peakRssKiB);
        const auto bytesTarget = [&](double limit, const char* text) {
            std::printf("  %-22s %s: plan %s, fetched %s\n", "target", text,
                        Verdict(Share(plan.plan.fetchBytes, published) <= limit),
                        Verdict(Share(delta.served, published) <= limit));
        };
        if (pair.name == "a") {
            bytesTarget(0.12, "delta <= 12 % of published");
        } else if (pair.name == "b") {
            bytesTarget(0.01, "delta <= 1 % of published");
        } else if (pair.name == "c") {
            const double limit = Share(appendedCompressed, published) + 0.01;
            std::printf("  %-22s %10.2f MiB (gzip -9 of the appended part)\n", "appended, packed",
                        MiB(appendedCompressed));
            bytesTarget(limit, "delta <= appended part packed + 1 % of published");
        } else {
            const double bytesRatio = Share(delta.served, whole.served);
            const double timeRatio = delta.seconds / whole.seconds;
            std::printf("  %-22s bytes delta/whole %.4f <= 1.02: %s; time %.3f <= 1.05: %s\n",
                        "target", bytesRatio, Verdict(bytesRatio <= 1.02), timeRatio,
                        Verdict(timeRatio <= 1.05));
        }
    }
    fs::remove_all(data / "target");
    fs::remove_all(data / "launcher-home");
    return 0;
}
