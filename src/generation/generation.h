// The patch set generator: turns a client folder into a patch set (a published
// file per client file and the manifest client.db) in a save folder. Owns the
// page's "startGenerationArchive" / "stopGenerationArchive" handlers with the
// process-wide generator state (one run at a time), and the engine behind them
// that the publisher's `patchset` tool runs too, plus the check of a client
// folder against a manifest.
//
// Thread-safety: the handlers may be called from any thread at any time; a
// second start while a run is under way is refused. `Generate` and `Verify`
// keep no shared state: independent calls may run at once, each with its own
// worker threads. Hooks are called on the calling thread or on workers, never
// under a lock of the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "patchset/patchset.h"

namespace generation {

// Handler of "startGenerationArchive": reads the request and runs one
// generation on the calling task, reporting to the pages.
void Create(std::string message);
// Handler of "stopGenerationArchive": the run under way hands out no further
// files and ends without a manifest or a final report.
void StopCreate(std::string message);
// True from the acceptance of a page's generator run until it has ended.
bool Running();

// The request of "startGenerationArchive".
struct GenerationRequest {
    std::string ClientDirectory;
    std::string SaveArchiveDirectory;
};
constexpr auto jsonFields(const GenerationRequest*) {
    return std::tuple{
        json::field("clientDirectory", &GenerationRequest::ClientDirectory),
        json::field("saveArchiveDirectory", &GenerationRequest::SaveArchiveDirectory)};
}

// The progress report "createProcessInfo". Status 0: a run's start value,
// never sent; 1: in progress; 2: finished.
struct CreateInfo {
    std::string Command = "createProcessInfo";
    std::int64_t Files = 0;
    std::int64_t TotalFiles = 0;
    std::int8_t Status = 0;
};
constexpr auto jsonFields(const CreateInfo*) {
    return std::tuple{json::field("command", &CreateInfo::Command),
                      json::field("files", &CreateInfo::Files),
                      json::field("totalFiles", &CreateInfo::TotalFiles),
                      json::field("status", &CreateInfo::Status)};
}

// One manifest row: the published name ("/"-separated, ".gzip" for a
// compressed entry), the client file's size and file hash.
using Client = patchset::Client;

// A client file that could not be published, by its path relative to the
// client folder ("/"-separated).
struct FailedFile {
    std::string Rel;
    std::string Error;
};

// Live totals of a run for progress displays; any thread may read them.
struct Counters {
    // The files listed for publishing and their size, once counting is done.
    std::atomic<std::int64_t> filesListed{0};
    std::atomic<std::uint64_t> bytesListed{0};
    std::atomic<std::int64_t> filesPublished{0};
    std::atomic<std::int64_t> filesFailed{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
};

// What a run tells its caller while it works; any hook may be empty.
struct Hooks {
    // An entry below the client folder that could not be examined (path, error).
    std::function<void(const std::string& path, const std::string& error)> countError;
    // Counting is done; processing starts.
    std::function<void(std::int64_t totalFiles)> counted;
    // The walk ended early with this error; files listed before it are still published.
    std::function<void(const std::string& error)> walkError;
    // A folder of the save folder could not be made.
    std::function<void(const std::string& error)> folderError;
    // On a worker: one file failed, or one was published (with the number published so far).
    std::function<void(const FailedFile& failed)> fileFailed;
    std::function<void(const Client& row, std::int64_t publishedSoFar)> filePublished;
};

struct Job {
    std::filesystem::path clientFolder;
    std::filesystem::path saveFolder;
    // Files worked on at once; 0 means one per logical processor.
    unsigned workers = 0;
    // Set by someone else to stop handing out files.
    const std::atomic<bool>* stop = nullptr;
    Counters* counters = nullptr;
    // The manifest's table of mirrors; none: no table.
    std::vector<patchset::Mirror> mirrors = {};
};

struct Outcome {
    std::int64_t totalFiles = 0;
    // The manifest's rows, in the order the files were finished.
    std::vector<Client> rows;
    std::vector<FailedFile> failed;
    // The error that ended the walk early; success when it ran to its end.
    Status walk;
    // True when the stop flag ended the run: no manifest was written.
    bool stopped = false;
    // Writing the manifest; not tried when stopped.
    Status manifest;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // The packs of the small files: how many, their bytes, and the error of
    // one that could not be written (its files and all later ones stay
    // unpacked; their per-file copies serve).
    std::size_t packs = 0;
    std::uint64_t packBytes = 0;
    Status packError;
    std::chrono::nanoseconds elapsed{0};
};

// One run: counts and publishes every file below the client folder, largest
// first (the small ones also into packs, `patchset::kPackTable`), then replaces the save folder's
// client.db at once (a new manifest is built under a temporary name and renamed over the old one),
// unless stopped.
Outcome Generate(const Job& job, const Hooks& hooks = {});

// The number of workers a run uses when the job leaves it open.
unsigned DefaultWorkers();

// A duration as text: hours, minutes and seconds with a decimal fraction,
// leading zero units left out ("2m5.25s"); below one second in "ms", "µs" or
// "ns"; "0s" for nothing.
std::string DurationText(std::chrono::nanoseconds duration);

// Why an update of a client folder would fetch a manifest row's file.
enum class Reason { missing, different };
struct Difference {
    std::string File;  // the row's file value
    Reason why = Reason::different;
};
struct Check {
    std::int64_t rows = 0;
    std::vector<Difference> differences;
    // Rows with an unsafe file value (outside the client folder, a name
    // Windows can't hold, or one aliasing another row's); an update skips them.
    std::vector<std::string> unsafe;
};

// Compares the client folder with the manifest at `manifestFile` the way an
// update would (the same reader, the same rule for a row's path, the file
// hash of each row's final path), changing nothing.
Result<Check> Verify(const std::filesystem::path& clientFolder,
                     const std::filesystem::path& manifestFile, unsigned workers = 0);

}  // namespace generation
