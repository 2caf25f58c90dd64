// The file hash: XXH3 64-bit with seed 651 over the whole content, streamed.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "patchset/patchset.h"
#include "platform/input_file.h"
#include "platform/paths.h"

namespace patchset {

bool HasGzipSuffix(std::string_view name) {
    return name.ends_with(kGzipSuffix);
}

std::string RemoveGzipSuffix(std::string_view name) {
    if (HasGzipSuffix(name)) {
        name.remove_suffix(kGzipSuffix.size());
    }
    return std::string(name);
}

std::filesystem::path RemoveGzipSuffix(const std::filesystem::path& path) {
    // Compared on the native text so that nothing but the ending changes.
    const auto& native = path.native();
    // Native paths are wide text on Windows and bytes elsewhere. Copying character by character
    // suits both, because the suffix is plain ASCII.
    const std::filesystem::path::string_type suffix(kGzipSuffix.begin(), kGzipSuffix.end());
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // path. For "a/b.txt.gzip", 12 - 5 = 7, so the first seven characters, "a/b.txt", are kept.
    if (native.size() >= suffix.size() &&
        native.compare(native.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return std::filesystem::path(native.substr(0, native.size() - suffix.size()));
    }
    return path;
}

// Defined here so that the header needs no xxhash types.
struct FileHasher::State {
    XXH3_state_t xxh;
};

FileHasher::FileHasher() : state_(std::make_unique<State>()) {
    XXH3_64bits_reset_withSeed(&state_->xxh, kHashSeed);
}
FileHasher::~FileHasher() = default;

void FileHasher::Update(std::string_view bytes) {
    XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size());
}
// Taking the digest leaves the state unchanged, which is why this can be const and feeding can
// continue.
std::uint64_t FileHasher::Value() const {
    return XXH3_64bits_digest(&state_->xxh);
}
std::string FileHasher::Text() const {
    return std::to_string(Value());
}

// Uses the same seed as `FileHasher`; the two must change together or equal bytes would get
// different hashes.
std::string HashText(std::string_view bytes) {
    return std::to_string(XXH3_64bits_withSeed(bytes.data(), bytes.size(), kHashSeed));
}

BlockReader::BlockReader() : block_(std::make_unique<char[]>(kReadBlockSize)) {}

Result<std::uint64_t> BlockReader::Read(const std::filesystem::path& path, const ByteSink& sink,
                                        const StopCheck& stop) {
    Result<platform::InputFile> in = platform::InputFile::Open(path);
    if (!in) {
        return in.status();
    }
    std::uint64_t total = 0;
    while (true) {
        // Asked before the read that finds the end too, so a stop raised after the last block
        // still fails the whole call.
        if (stop && stop()) {
            return Result<std::uint64_t>::Error(std::string(kStopped));
        }
        const Result<std::size_t> got = in->Read(block_.get(), kReadBlockSize);
        if (!got) {
            return Result<std::uint64_t>::Error(platform::Utf8(path) + ": " + got.error());
        }
        // Zero bytes mark the end. An empty file returns 0 without a call to the sink.
        if (*got == 0) {
            return total;
        }
        total += *got;
        // The view points into `block_`, which the next read overwrites, so a sink that needs the
        // bytes later must copy them.
        if (Status passed = sink(std::string_view(block_.get(), *got)); !passed) {
            return passed;
        }
    }
}

std::string BlockReader::Hash(const std::filesystem::path& path) {
    FileHasher hasher;
    // The suffix is removed before opening: a path ending in ".gzip" is never read itself, only
    // the file beside it without that ending.
    const Result<std::uint64_t> read = Read(RemoveGzipSuffix(path), [&](std::string_view bytes) {
        hasher.Update(bytes);
        return Status();
    });
    // A read that fails midway discards the partial hash, so the result is never the hash of half
    // a file.
    return read ? hasher.Text() : std::string(kNoHash);
}

Result<std::uint64_t> ReadBlocks(const std::filesystem::path& path, const ByteSink& sink,
                                 const StopCheck& stop) {
    // Allocates a new 256 KiB buffer on each call; keep a `BlockReader` to go through many files.
    return BlockReader().Read(path, sink, stop);
}

std::string GetHash(const std::filesystem::path& path) {
    return BlockReader().Hash(path);
}

}  // namespace patchset
