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
#include "fetch/hosts.h"
#include "fetch/rate_limit.h"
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
    // The run's hosts, which `Name` is fetched from instead of `Link`
    // (which stays the row's own address: its partial file's name); none:
    // from `Link` alone.
    fetch::Hosts* Hosts = nullptr;
};

// Fetches the published file of `file` (with `options.window`, a part of
// it) into `sink`: from its hosts by `choice` when it has hosts, else from
// its link.
fetch::Fetched FetchPublished(const FileInfo& file, fetch::HostChoice* choice, fetch::Sink& sink,
                              const fetch::Options& options);

// The HTTP and retry settings of the update's requests; tests shorten the
// stall timeout and the waits between attempts.
fetch::Options TransferOptions();
void SetTransferOptions(const fetch::Options& options);

// The bytes per second that the speed limit holds now (0: none): the
// setting, or the lower "while playing" one while a game the launcher
// started runs.
std::uint64_t SpeedLimitNow();
// The one bucket all of a run's transfers take their bytes from.
fetch::RateLimit& SpeedLimit();
// `TransferOptions` for a transfer's body: paced by the speed limit, counted
// for the rate, ended by a stop or a pause.
fetch::Options PacedTransferOptions();
// Runs `fetchOnce` (a fetch with `PacedTransferOptions`) and, when a pause
// ended it, waits for the resume and runs it again, going on with what its
// sink kept (`reopen`, when given, takes that up again first); ends as the
// fetch did on a stop.
fetch::Fetched FetchPausable(const std::function<fetch::Fetched()>& fetchOnce,
                             const std::function<Status()>& reopen = {});
// ends as the fetch did on a stop.
fetch::Fetched FetchPausable(std::string_view url, fetch::Sink& sink, const fetch::Options& options,
                             const std::function<Status()>& reopen = {});

// The files to fetch: `count` of them, the one at each index made when its
// transfer begins (so the list costs nothing per file while it waits).
struct FetchSource {
    std::size_t count = 0;
    std::function<FileInfo(std::size_t index)> fileAt;
    // The packs the files may lie in (the run's manifest's pack table) and
    // the link of a pack by its name; none: every file is fetched on its own.
    const patchset::PackIndex* packs = nullptr;
    std::function<std::string(std::string_view pack)> packLink = {};
    // The run's hosts, which the packs' ranges are spread over like files;
    // none: the packs come from `packLink`.
    fetch::Hosts* hosts = nullptr;
};

// Fetches the files of `files` with at most `parallel` transfers at once, in
// list order; returns when every started transfer has ended, with status 4 set
// and a forced snapshot sent. The result is the number of files that were
// tried and not put in place (a file whose bytes are not the row's among them).
std::size_t downloadFile(const FetchSource& files, int parallel);

// The download phase's transfers, at most `parallel` at once: the files of
// `files` that lie in packs fetched as ranges of their packs (a run of
// needed members one range, a gap between runs fetched when that costs less
// than a round trip at the rate measured so far), each range one transfer
// shown under the pack's name, each member put in place as soon as it is
// whole and has its row's hashes; every other file, and every file a pack
// could not bring (no answer, a missing pack, a whole pack far larger than
// asked, a member that fails its check), by `fileTask`. The number of files
// not put in place.
std::size_t RunTransfers(const FetchSource& files, unsigned parallel,
                         const std::function<bool(const FileInfo&)>& fileTask);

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
// `notReplaced`: the new file is made but can't take the old copy's place
// (another program holds it open, say); the whole file would fail the same
// way, so it isn't fetched. `error` tells why.
enum class DeltaOutcome { placed, notTaken, stopped, notReplaced };
struct DeltaResult {
    DeltaOutcome outcome = DeltaOutcome::notTaken;
    Status error;  // for `notReplaced`
};
DeltaResult FetchChangedPieces(const FileInfo& file, std::int64_t uid);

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
    ErrorKind kind = ErrorKind::failed;  // of the failure at `replaceTarget`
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
    // with a validator; otherwise starts empty. Again after a fetch that
    // kept its bytes, to take them up for the next.
    Status Open();

    std::uint64_t heldBytes() const override { return held_; }
    std::string heldValidator() const override { return validator_; }
    Status Restart(const platform::HttpHead& head) override;
    Status Continue(const platform::HttpHead& head) override;
    Status Write(std::string_view piece) override;
    // A verbatim entry: the row's hash. A compressed one: unpacked into the
    // final path (`unpacked` tells how); a broken stream and other bytes
    // count as corrupt.
    Status Check() override;
    void Drop() override;
    // Leaves the bytes for a later attempt, when they can be resumed.
    void Keep() override;

    const Unpacked& unpacked() const { return unpacked_; }
    // Moves the bytes to the download path.
    Status Commit();
    // Removes the bytes and the sidecar.
    void Discard();

    const std::filesystem::path& path() const { return partial_; }

  private:
    Status WriteSidecar();
    Result<platform::OutputFile> OpenPartial() const;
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
