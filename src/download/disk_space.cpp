// The disk-space check before the first download: what the files to fetch
// will take against what the volumes have free.
#include <algorithm>
#include <system_error>

#include "config/config.h"
#include "download/transfer.h"
#include "main/log.h"
#include "platform/disk_space.h"
#include "platform/paths.h"

namespace download {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// As many files as are fetched at once.
constexpr std::size_t kInFlight = 5;

std::uint64_t RowSize(const FileInfo& file) {
    return file.Size > 0 ? static_cast<std::uint64_t>(file.Size) : 0;
}

// Rounded up: a refusal never says it needs 0 MB.
std::uint64_t Megabytes(std::uint64_t bytes) {
    return (bytes + kMiB - 1) / kMiB;
}

}  // namespace

// Each new file is written whole beside the one it replaces, which only goes
// when the new one is in place, so the run takes for good what the new files
// add over the old ones, and for a moment also, for the files in flight, the
// new bytes beside the old and, for a compressed entry, its published copy
// (the row's size bounds it). With the archive, every published copy stays.
SpaceNeeded SpaceFor(const std::vector<FileInfo>& files, bool keepsArchive) {
    SpaceNeeded needed;
    std::vector<std::uint64_t> transient;
    transient.reserve(files.size());
    for (const FileInfo& file : files) {
        const std::uint64_t size = RowSize(file);
        std::error_code ec;
        const std::uintmax_t old = std::filesystem::file_size(
            platform::PathFromUtf8(patchset::RemoveGzipSuffix(std::string_view(file.Save))), ec);
        const std::uint64_t kept = ec ? 0 : std::min<std::uint64_t>(old, size);
        const bool compressed = patchset::HasGzipSuffix(file.Save);
        needed.client += size - kept;
        transient.push_back(kept + (compressed ? size : 0));
        if (compressed && keepsArchive) {
            needed.archive += size;
        }
    }
    const std::size_t peak = std::min(kInFlight, transient.size());
    std::partial_sort(transient.begin(), transient.begin() + static_cast<long>(peak),
                      transient.end(), std::greater<>());
    for (std::size_t i = 0; i < peak; ++i) {
        needed.client += transient[i];
    }
    return needed;
}

std::optional<std::string> DiskSpaceShortage(const std::string& clientFolder,
                                             const std::vector<FileInfo>& files) {
    const bool keepsArchive = config::IsClientFilesArchive();
    const SpaceNeeded needed = SpaceFor(files, keepsArchive);
    const std::filesystem::path client = platform::PathFromUtf8(clientFolder);
    const Result<std::uint64_t> clientFree = platform::FreeSpace(client);
    if (!clientFree) {
        logging::Line(clientFree.error());
        return std::nullopt;
    }
    std::uint64_t need = needed.client;
    std::uint64_t free = *clientFree;
    if (needed.archive > 0) {
        const std::filesystem::path archive = config::HomeDir("archive");
        const Result<std::uint64_t> archiveFree = platform::FreeSpace(archive);
        if (archiveFree && *archiveFree == *clientFree) {
            // Most likely one volume: both needs come out of the same space.
            need += needed.archive;
        } else if (archiveFree && *archiveFree < needed.archive) {
            need = needed.archive;
            free = *archiveFree;
        }
    }
    if (need <= free) {
        return std::nullopt;
    }
    logging::Linef("not enough disk space: %d bytes needed, %d free", need, free);
    return logging::Sprintf("Недостаточно места на диске: нужно %d МБ, свободно %d МБ",
                            {Megabytes(need), free / kMiB});
}

}  // namespace download
