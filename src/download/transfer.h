// The download phase: files fetched five at a time into temporary files beside
// their targets and moved into place only when whole, within their row's size
// limit and with their row's file hash; compressed entries unpacked the same
// way, the local patch archive looked up before and filled after. Internal to
// the download module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"

namespace download {

// One file to fetch.
struct FileInfo {
    std::string Name;  // the row's file value
    std::string Link;  // where it is published
    std::string Save;  // the download path, UTF-8 with "/"
    std::int64_t Size = 0;
    std::string Hash;
};

// The HTTP settings of the update's requests; tests shorten the stall timeout.
platform::HttpOptions TransferOptions();
void SetTransferOptions(const platform::HttpOptions& options);

// Fetches `files` with at most `parallel` transfers at once, in list order;
// returns when every started transfer has ended, with status 4 set and a
// forced snapshot sent. The result is the number of files that were tried and
// not put in place (a file whose bytes are not the row's among them).
std::size_t downloadFile(const std::vector<FileInfo>& files, int parallel);

// How unpacking a gzip file into its final path went.
enum class UnpackStep {
    done,
    openSource,
    createTarget,
    unpack,
    tooLarge,  // the output ran past the row's size limit
    corrupt,   // the output's file hash is not the row's
    replaceTarget
};
struct Unpacked {
    UnpackStep failedAt = UnpackStep::done;
    std::string error;
    bool ok() const { return failedAt == UnpackStep::done; }
};
// Unpacks the gzip stream in `source` into `finalPath` through a temporary
// file beside it, hashing the output as it is written; the output replaces
// the final path only when the whole stream checked out, stayed within
// `patchset::SizeLimit` of the row's size and has the row's file hash. The
// final path holds the old file or the whole new one.
Unpacked UnpackInto(const std::filesystem::path& source, const std::filesystem::path& finalPath,
                    const FileInfo& row);

// Unpacks a downloaded compressed entry into its final path, as `UnpackInto`.
Unpacked gunzip(const FileInfo& file);

// The log line of a file whose bytes are not the ones the manifest names.
std::string HashMismatch(const FileInfo& file, std::string_view got);

// The local patch archive.
enum class ArchiveLookup {
    absent,  // not there (or not to be trusted): download the file
    placed,  // the file was unpacked from the archive into its final path
    failed,  // the entry or the final path could not be opened
};
// Whether a row takes part in the archive: its hash is a plain name part.
bool TakesPartInArchive(std::string_view hash);
// "<hash>_<last element of the download path>".
std::string ArchiveName(std::string_view hash, std::string_view downloadPath);
ArchiveLookup isFileInArchive(const FileInfo& file);
// Moves the downloaded compressed file into the archive.
void keepPatchArchive(const FileInfo& file);

// Removes temporary files that an interrupted earlier run left beside the
// download and final paths of `files`, and in the archive.
void RemoveLeftovers(const std::vector<std::string>& downloadPaths);

}  // namespace download
