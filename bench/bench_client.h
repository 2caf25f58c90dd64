// The generated client the update benchmark measures: a fixed, reproducible
// layout of a given number of files, written once into a data folder with its
// patch set (published files and manifest) beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct ClientFile {
    std::string name;
    std::uint64_t size;
};

// `count` files: 15 big ones (1 GiB in all), 80 % small ones up to the
// verbatim limit (one in 500 empty), the rest medium ones that are published
// compressed. 10,000 files come to about 2.3 GB, 100,000 to about 6.3 GB.
std::vector<ClientFile> Layout(std::size_t count);

// Writes `data`/client (the client folder) and `data`/site/patch (its patch
// set) for `Layout(count)` unless an earlier call finished them.
void GenerateAll(const std::filesystem::path& data, std::size_t count);

// The name a client file is published under.
std::string PublishedName(const ClientFile& file);

}  // namespace bench
