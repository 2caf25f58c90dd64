// The generated client of the update benchmark.
#include "bench_client.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "patchset/patchset.h"
#include "platform/processors.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// Builds a synthetic client tree and its patch set from a file count alone. Layout fixes the names
// and sizes, worker threads turn each entry into a client file plus its published copy, and the
// resulting rows go into an SQLite manifest. Contents depend on an entry's position, not on the
// thread that writes it. A marker file written at the very end makes later calls return at once.
constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

std::vector<ClientFile> Layout(std::size_t count) {
    // The fixed seed makes repeated calls agree, which callers rely on when they rebuild the list
    // of names for an existing folder.
    std::mt19937_64 random(651);
    std::vector<ClientFile> files;
    files.reserve(count);
    auto folderOf = [&](std::size_t i) {
        return "data" + std::to_string(i % 40) + "/part" + std::to_string(i % 7) + "/";
    };
    const std::uint64_t huge[] = {256, 128, 128, 64, 64, 64, 64, 32, 32, 32, 32, 32, 32, 32, 32};
    // A count below 15 ends here with big files only.
    for (std::size_t i = 0; i < std::size(huge) && files.size() < count; ++i) {
        files.push_back({"big/file" + std::to_string(i) + ".pak", huge[i] * kMiB});
    }
    // Multiplies first, since 4 / 5 alone is 0 in integers: 10000 gives 8000 small files, leaving
    // 1985 medium ones after the 15 big.
    const std::size_t smallCount = count * 4 / 5;
    std::uniform_int_distribution<std::uint64_t> small(0, patchset::kVerbatimLimit);
    for (std::size_t i = 0; i < smallCount && files.size() < count; ++i) {
        files.push_back(
            {folderOf(i) + "s" + std::to_string(i) + ".dat", i % 500 == 0 ? 0 : small(random)});
    }
    // Medium files shrink as the count grows, so that a large client stays a
    // few gigabytes.
    const std::uint64_t mediumMax = count <= 10000 ? 900 * 1024 : 270 * 1024;
    std::uniform_int_distribution<std::uint64_t> medium(patchset::kVerbatimLimit + 1, mediumMax);
    // Numbering restarts at 0 in the same folders; the "m" and "s" prefixes keep names apart.
    for (std::size_t i = 0; files.size() < count; ++i) {
        files.push_back({folderOf(i) + "m" + std::to_string(i) + ".bin", medium(random)});
    }
    return files;
}

std::string PublishedName(const ClientFile& file) {
    // A file of exactly the limit keeps its name. Generate decides on compression by the same
    // test, so the two must change together.
    return file.size > patchset::kVerbatimLimit ? file.name + ".gzip" : file.name;
}

namespace {

// Bytes from a 16-letter alphabet: gzip halves them, roughly as it does game data.
void Fill(std::string& block, std::uint64_t& state) {
    for (char& c : block) {
        // An xorshift step; the caller's state carries on from block to block and must not be 0,
        // which would stay 0.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>('a' + (state & 15));
    }
}

// One manifest row: the published name, but the size and hash of the uncompressed content.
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
    const std::string published = PublishedName(file);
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
    // The + 1 gives file 0 the state 1 instead of 0.
    std::uint64_t state = seed * 2654435761u + 1;
    for (std::uint64_t left = file.size; left > 0;) {
        // Blocks of at most 1 MiB bound the memory: 2.5 MiB goes out as 1, 1 and 0.5. An empty
        // file skips the loop, yet both streams have already created their files.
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
    // BEGIN puts all inserts into one transaction, sparing a commit per row.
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
        // A stepped statement must be reset before it can be bound again.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

void GenerateAll(const fs::path& data, std::size_t count) {
    const fs::path marker = data / "complete";
    if (fs::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating a client of %zu files and its patch set in %s ...\n", count,
                 data.c_str());
    // Clears leftovers of an unfinished run, along with anything else in the folder.
    fs::remove_all(data);
    const std::vector<ClientFile> layout = Layout(count);
    // Sized up front so that each worker fills its own elements without a lock, and rows keep the
    // layout's order.
    std::vector<Published> rows(layout.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < platform::LogicalProcessorCount(); ++i) {
        workers.emplace_back([&] {
            // The atomic increment hands out each index once; a worker stops on drawing one past
            // the end.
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
    // Comes last, so an interrupted run leaves no marker and starts over.
    std::ofstream(marker) << "ok\n";
}

}  // namespace bench
