// The download phase: files fetched five at a time into partial files beside
// their targets (kept for a later attempt when a transfer breaks off, resumed
// from where they end) and moved into place only when whole, within their
// row's size limit and with their row's file hash (and SHA-256, from a signed
// patch set); compressed entries unpacked the same way, the local patch
// archive looked up before and filled after; the disk space checked before
// the first byte. Internal to the download module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fetch/fetch.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace download {

// One file to fetch.
struct FileInfo {
    std::string Name;  // the row's file value
    std::string Link;  // where it is published
    std::string Save;  // the download path, UTF-8 with "/"
    std::int64_t Size = 0;
    std::string Hash;
    // The row's SHA-256 when the patch set is signed; empty: not checked.
    std::string Sha256 = {};
    // The manifest that may list the pieces of a compressed entry (the local
    // copy of the run's manifest); empty: the file is fetched whole.
    std::filesystem::path PieceManifest = {};
};

// The HTTP and retry settings of the update's requests; tests shorten the
// stall timeout and the waits between attempts.
fetch::Options TransferOptions();
void SetTransferOptions(const fetch::Options& options);

// The files to fetch: `count` of them, the one at each index made when its
// transfer begins (so the list costs nothing per file while it waits).
struct FetchSource {
    std::size_t count = 0;
    std::function<FileInfo(std::size_t index)> fileAt;
};

// Fetches the files of `files` with at most `parallel` transfers at once, in
// list order; returns when every started transfer has ended, with status 4 set
// and a forced snapshot sent. The result is the number of files that were
// tried and not put in place (a file whose bytes are not the row's among them).
std::size_t downloadFile(const FetchSource& files, int parallel);

// The delta path of a compressed entry published in pieces, whose old copy
// is in place: the pieces the old copy has are copied from it, the others
// fetched as their gzip members, one range per run of adjacent missing
// pieces, in order, from the same representation of the published file
// (each range after the first under "If-Range" with the first one's
// validator). Every member is unpacked and its piece's hash checked as it
// arrives; the new file is assembled beside the final path and replaces it
// only with the row's file hash (and SHA-256). The download entry `uid`
// counts the bytes fetched against what the plan needs. Leaves nothing in
// the archive. `notTaken` on anything that makes the delta path fail or not
// worth it (no pieces, no old copy, nothing in common, a server that sends
// the whole file for a range, a member that fails its hash): the final path
// is untouched and the file is to be fetched whole.
enum class DeltaOutcome { placed, notTaken, stopped };
DeltaOutcome FetchChangedPieces(const FileInfo& file, std::int64_t uid);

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

// Unpacks the downloaded bytes of a compressed entry (in `downloaded`) into
// its final path, as `UnpackInto`.
Unpacked gunzip(const std::filesystem::path& downloaded, const FileInfo& file);

// The log line of a file whose bytes are not the ones the manifest names.
std::string HashMismatch(const FileInfo& file, std::string_view got);

// The file hash of a row's bytes as they pass, and their SHA-256 when the
// row has one: the file hash is no cryptographic hash.
class RowHasher {
  public:
    explicit RowHasher(const FileInfo& row);
    void Update(std::string_view bytes);
    // Empty when the bytes are the row's file, else the log line; asked once.
    std::string Mismatch();

  private:
    const FileInfo& row_;
    patchset::FileHasher hash_;
    std::optional<platform::Digest> sha256_;
};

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

// The 8 hex digits that name a row's partial file: drawn from its link and
// its hash, so a later run finds the file again and a changed row never does.
std::string PartialTag(std::string_view link, std::string_view hash);
// Whether a row of this size can have a partial download kept for it.
bool MayHavePartial(std::int64_t rowSize);
// Removes the partial download kept for a row, and its sidecar, if any.
void RemovePartial(std::string_view link, std::string_view hash, std::string_view downloadPath);

// The bytes of one row's published file while they arrive: the file
// "<download path>.<tag>.part" and its sidecar "<download path>.<tag>.resume",
// which records the link, the row's hash, the server's validator and the
// size it announced. A transfer that breaks off leaves both for the next
// attempt, in this run or a later one; without a validator, or for a file
// under 1 MiB (fetched again more cheaply), nothing is kept.
// While written, the bytes go through the row's file hash (a verbatim entry)
// and, once whole, a compressed entry is unpacked into its final path.
class PartialFile : public fetch::Sink {
  public:
    PartialFile(const FileInfo& file, std::int64_t uid);
    ~PartialFile() override;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Takes up what an earlier attempt left when its sidecar names this row
    // with a validator; otherwise starts empty.
    Status Open();

    std::uint64_t heldBytes() const override { return held_; }
    std::string heldValidator() const override { return validator_; }
    Status Restart(const platform::HttpHead& head) override;
    Status Continue(const platform::HttpHead& head) override;
    Status Write(std::string_view piece) override;
    // A verbatim entry: the row's hash. A compressed one: unpacked into the
    // final path (`unpacked` tells how); only other bytes count as corrupt.
    Status Check() override;
    void Drop() override;

    const Unpacked& unpacked() const { return unpacked_; }
    // Moves the bytes to the download path.
    Status Commit();
    // Leaves the bytes for a later attempt, when they can be resumed.
    void Keep();
    // Removes the bytes and the sidecar.
    void Discard();

    const std::filesystem::path& path() const { return partial_; }

  private:
    Status WriteSidecar();
    void Report(std::uint64_t bytes);

    const FileInfo& file_;
    std::int64_t uid_;
    std::filesystem::path partial_, sidecar_;
    platform::OutputFile out_;
    std::uint64_t held_ = 0;
    std::string validator_;
    std::int64_t announced_ = 0;  // the whole representation's size, when known
    bool hashCoversHeld_ = true;  // false until kept bytes of an earlier start are read once
    std::unique_ptr<RowHasher> hasher_;
    std::uint64_t reported_ = 0;  // bytes shown in the entry in flight
    Unpacked unpacked_;
};

// A file the leftover clean-up looks for beside: a row's download path and
// the tag its partial file carries.
struct LeftoverTarget {
    std::string downloadPath;
    std::string partialTag;
};

// Removes temporary files that an interrupted earlier run left beside the
// download and final paths of `targets`, and in the archive; keeps the
// partial files (and sidecars) whose tag is their row's.
void RemoveLeftovers(const std::vector<LeftoverTarget>& targets);

// The disk space a download of `files` needs, in bytes, on the client
// folder's volume, and on the archive's when it keeps compressed files.
struct SpaceNeeded {
    std::uint64_t client = 0;
    std::uint64_t archive = 0;
};
SpaceNeeded SpaceFor(const FetchSource& files, bool keepsArchive);

// Checks the free space of the client folder's volume (and the archive's)
// against what `files` need; the event text
// "Недостаточно места на диске: нужно %d МБ, свободно %d МБ" when too little
// is free, none when enough is (or when the free space cannot be read).
std::optional<std::string> DiskSpaceShortage(const std::string& clientFolder,
                                             const FetchSource& files);

}  // namespace download
