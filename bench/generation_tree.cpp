// Makes a synthetic game client for the generator benchmark: about 2.4 GiB in
// 10,000 files over nested folders, a few large ones (up to 256 MiB), many
// small ones, with content that compresses like game data does: stretches of
// text, of structured records and of incompressible bytes.
// usage: generation_tree FOLDER [SCALE] [FILES]
//   SCALE  1.0 = the full size of every file
//   FILES  the file count, 10,000 by default; the 44 large files stay, and
//          the small ones' upper size shrinks with the square root of the
//          count so that a large client stays a few gigabytes (100,000 files
//          come to about 5.9 GiB)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

void FillBlock(std::mt19937_64& random, std::string& block) {
    static const char* kWords[] = {
        "sword ",   "shield ",   "quest ", "npc_",   "level ", "texture ", "0.5 ",      "true ",
        "dungeon ", "<item id=", "/> ",    "skill ", "\n",     "mana ",    "{ \"x\": ", "} "};
    const auto kind = random() % 10;
    if (kind < 3) {  // incompressible (packed textures, sounds)
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t bits = random();
            std::copy_n(reinterpret_cast<const char*>(&bits),
                        std::min<std::size_t>(8, block.size() - i), &block[i]);
        }
    } else if (kind < 8) {  // text and markup
        std::size_t at = 0;
        while (at < block.size()) {
            const char* word = kWords[random() % 16];
            for (; *word != '\0' && at < block.size(); ++word) {
                block[at++] = *word;
            }
        }
    } else {  // fixed-size records with small numbers
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i % 16 < 4 ? random() % 8 : i % 16);
        }
    }
}

void WriteFile(const std::filesystem::path& path, std::uint64_t size, std::mt19937_64& random) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(4096, '\0');
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        FillBlock(random, block);
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), size - written)));
    }
    if (!out) {
        std::fprintf(stderr, "generation_tree: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: generation_tree FOLDER [SCALE]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    const long count = argc > 3 ? std::atol(argv[3]) : 10000;
    if (count < 44) {
        std::fprintf(stderr, "generation_tree: FILES is at least 44\n");
        return 2;
    }
    std::mt19937_64 random(651);
    std::vector<std::pair<std::string, std::uint64_t>> files;
    const std::uint64_t large[] = {256 * kMiB, 192 * kMiB, 128 * kMiB, 96 * kMiB};
    for (std::size_t i = 0; i < 4; ++i) {
        files.emplace_back("data/archive" + std::to_string(i) + ".pak",
                           static_cast<std::uint64_t>(large[i] * scale));
    }
    for (int i = 0; i < 40; ++i) {
        files.emplace_back("maps/region" + std::to_string(i) + ".map",
                           static_cast<std::uint64_t>((8 + random() % 9) * kMiB * scale));
    }
    // The rest: log-uniform between 512 bytes and 1 MiB (at 10,000 files).
    const double largest = 1024.0 * 1024.0 * std::sqrt(std::min(1.0, 10000.0 / count));
    std::uniform_real_distribution<double> exponent(std::log(512.0), std::log(largest));
    for (long i = 0; i < count - 44; ++i) {
        const std::string folder =
            "system/" + std::to_string(i % 37) + "/" + std::to_string(i % 11);
        files.emplace_back(folder + "/file" + std::to_string(i) + ".dat",
                           static_cast<std::uint64_t>(std::exp(exponent(random)) * scale));
    }
    std::uint64_t total = 0;
    for (const auto& [rel, size] : files) {
        WriteFile(root / rel, size, random);
        total += size;
    }
    std::printf("%zu files, %.2f GiB\n", files.size(),
                static_cast<double>(total) / (1024.0 * kMiB));
    return 0;
}
