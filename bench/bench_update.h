// The launcher's side of an update benchmark: a data folder of its own and
// the client folder registered in it, as a page would leave them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Points the launcher's data folder below `home`, emptied first.
void UseDataFolder(const std::filesystem::path& home);

// Registers `folder` (made when missing) as the client folder of the chronicle
// "bench" in a data folder with no other; its id.
std::int64_t RegisterFolder(const std::filesystem::path& folder);

// Publishes `count` files of `size` bytes that do not compress, named
// `name(i)`, verbatim in `patch` with their manifest `patch`/client.db;
// done once: a marker file beside `patch` keeps them for later runs.
void PublishNoise(const std::filesystem::path& patch, int count, std::uint64_t size,
                  const std::function<std::string(int)>& name);
// The body of a benchmark's child process: a data folder of its own below
// `home` (no archive left by another update), `folder` registered, one update
// from `list` and `storage`; writes its time, peak RSS (KiB) and last event
// to `report` as one line. The exit status.
int UpdateChild(const std::filesystem::path& home, const std::filesystem::path& folder,
                const std::string& list, const std::string& storage,
                const std::filesystem::path& report);
// Writes a patch set into `patch` (emptied first): a file of `size` bytes
// that do not compress (mt19937_64 from `seed`, one stream over the files in
// turn) for each of `names`, published verbatim, and its manifest.
void WriteIncompressibleSet(const std::filesystem::path& patch,
                            const std::vector<std::string>& names, std::uint64_t size,
                            std::uint64_t seed);

}  // namespace bench
