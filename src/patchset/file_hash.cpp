// The file hash: XXH3 64-bit with seed 651 over the whole content, streamed.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "patchset/patchset.h"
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
    const std::filesystem::path::string_type suffix(kGzipSuffix.begin(), kGzipSuffix.end());
    if (native.size() >= suffix.size() &&
        native.compare(native.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return std::filesystem::path(native.substr(0, native.size() - suffix.size()));
    }
    return path;
}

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
std::uint64_t FileHasher::Value() const {
    return XXH3_64bits_digest(&state_->xxh);
}
std::string FileHasher::Text() const {
    return std::to_string(Value());
}

std::string HashText(std::string_view bytes) {
    return std::to_string(XXH3_64bits_withSeed(bytes.data(), bytes.size(), kHashSeed));
}

Result<std::uint64_t> ReadBlocks(const std::filesystem::path& path, const ByteSink& sink,
                                 const StopCheck& stop) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return Result<std::uint64_t>::Error("read " + platform::Utf8(path) + ": is a directory");
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const std::string reason =
            errno != 0 ? std::generic_category().message(errno) : "cannot open the file";
        return Result<std::uint64_t>::Error("open " + platform::Utf8(path) + ": " + reason);
    }
    std::vector<char> block(kBlockSize);
    std::uint64_t total = 0;
    while (true) {
        if (stop && stop()) {
            return Result<std::uint64_t>::Error(std::string(kStopped));
        }
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
            return Result<std::uint64_t>::Error("read " + platform::Utf8(path) + ": read error");
        }
        if (got > 0) {
            total += got;
            if (Status passed = sink(std::string_view(block.data(), got)); !passed) {
                return passed;
            }
        }
        if (in.eof()) {
            return total;
        }
    }
}

std::string GetHash(const std::filesystem::path& path) {
    FileHasher hasher;
    const Result<std::uint64_t> read =
        ReadBlocks(RemoveGzipSuffix(path), [&](std::string_view bytes) {
            hasher.Update(bytes);
            return Status();
        });
    return read ? hasher.Text() : std::string(kNoHash);
}

}  // namespace patchset
