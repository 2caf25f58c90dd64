// The data folder and the registered client folder of an update benchmark.
#include "bench_update.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "files/files.h"
#include "patchset/patchset.h"
#include "platform/paths.h"

namespace bench {

// Deletes `home` with all its contents, so it must hold nothing worth keeping. Both variables are
// set because XDG_DATA_HOME, where honoured, takes precedence over HOME.
void UseDataFolder(const std::filesystem::path& home) {
    std::filesystem::remove_all(home);
    platform::SetEnvironment("HOME", home.string());
    platform::SetEnvironment("XDG_DATA_HOME", (home / "data").string());
}

// The id comes from a round trip: the entry is saved, the list of "bench" is read back and its
// first entry taken. That is the new entry only if the list was empty before, so UseDataFolder
// goes first.
std::int64_t RegisterFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    files::ClientChronicleSave save;
    // Texts moved in: g++ 12 warns falsely (-Wrestrict) on a literal assigned here.
    save.Chronicle = std::string("bench");
    save.Dir = folder.string();
    save.Domain = std::string("d");
    save.ServerID = 1;
    files::SaveDir(*json::Encode(save));
    return files::ReadFolderList("bench")->Clients->front().ID;
}

// Each block is written and hashed in the same pass, so no file is read back and memory stays at
// one block whatever `size` is. The order of `names` matters: it decides which part of the random
// stream a file gets.
void WriteIncompressibleSet(const std::filesystem::path& patch,
                            const std::vector<std::string>& names, std::uint64_t size,
                            std::uint64_t seed) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    std::filesystem::remove_all(patch);
    std::filesystem::create_directories(patch);
    sqlite3* db = nullptr;
    sqlite3_open((patch / "client.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT "
                 "NULL)",
                 nullptr, nullptr, nullptr);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
    for (const std::string& name : names) {
        std::ofstream out(patch / name, std::ios::binary);
        patchset::FileHasher hasher;
        // For 2.5 MiB the rounds start at 0, 1 and 2 MiB, and the last writes 0.5 MiB. The block
        // is still refilled whole, so the next file starts a full block further in the stream. A
        // `size` of 0 leaves an empty file.
        for (std::uint64_t written = 0; written < size; written += kMiB) {
            for (std::uint64_t& word : block) {
                word = random();
            }
            const std::string_view bytes(reinterpret_cast<const char*>(block.data()),
                                         std::min(kMiB, size - written));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            hasher.Update(bytes);
        }
        const std::string insert = "INSERT INTO clients VALUES ('" + name + "', " +
                                   std::to_string(size) + ", '" + hasher.Text() + "')";
        sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

// Only the marker's existence is checked: after a change of `count`, `size` or `name`, the old set
// stays until the marker is deleted.
void PublishNoise(const std::filesystem::path& patch, int count, std::uint64_t size,
                  const std::function<std::string(int)>& name) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::filesystem::path marker = patch.parent_path() / "complete";
    if (std::filesystem::exists(marker)) {
        return;
    }
    std::fprintf(stderr, "generating %d files of %llu MiB in %s ...\n", count,
                 static_cast<unsigned long long>(size / kMiB), patch.c_str());
    // Clears what an interrupted run left, along with anything else beside `patch`.
    std::filesystem::remove_all(patch.parent_path());
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(name(i));
    }
    WriteIncompressibleSet(patch, names, size, 651);
    // Written last, so an interrupted run leaves no marker and the next one starts over.
    std::ofstream(marker) << "ok\n";
}

int UpdateChild(const std::filesystem::path& home, const std::filesystem::path& folder,
                const std::string& list, const std::string& storage,
                const std::filesystem::path& report) {
    UseDataFolder(home);
    download::updateLinker request;
    request.UpdateDirID = RegisterFolder(folder);
    request.List = list;
    request.Storage = storage;
    const std::string message = *json::Encode(request);
    // Registration and encoding stay outside the measured time.
    const auto start = std::chrono::steady_clock::now();
    download::Start(message);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The peak covers the process's whole life, hence one update per child.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::vector<download::Event> events = download::EventLogCopy();
    // The message goes last because it may contain spaces; delta_bench reads two numbers, then the
    // rest of the line.
    std::ofstream(report) << seconds << ' ' << usage.ru_maxrss << ' '
                          << (events.empty() ? "" : events.back().Message) << '\n';
    // Zero even when the update failed; the caller has to judge by the reported message.
    return 0;
}

}  // namespace bench
