// The generator's parts behind generation.h: the tree walk, the publishing of
// files by a pool of workers, and the manifest writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "generation/generation.h"

namespace generation {

// A file found below the client folder.
struct FoundFile {
    // Relative to the client folder, UTF-8 with "/" between names: a
    // filesystem path would hold a list of its parts too, a cost that a
    // client of 100,000 files notices.
    std::string rel;
    std::uintmax_t size = 0;  // as listed; only a scheduling hint
};

struct WalkResult {
    std::int64_t counted = 0;
    // The files up to the first entry that could not be examined.
    std::vector<FoundFile> files;
    // That entry's error; success when there was none.
    Status firstError;
};

// Walks the tree below `root` in lexical order of names, following no links
// and leaving links out. Every other entry that is not a folder counts; an
// entry that can't be examined is passed to `onError` (path, error) and
// skipped (a folder that can't be listed, with its contents).
WalkResult WalkClientFolder(
    const std::filesystem::path& root,
    const std::function<void(const std::string&, const std::string&)>& onError);

// Publishes `files` with `workers` threads, handing out the largest first and
// no further file once `stop` is set; every file handed out is finished. The
// small files are also written into packs, in the order of their names.
struct PublishResult {
    std::vector<Client> rows;
    std::vector<FailedFile> failed;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;  // of the per-file copies
    std::size_t packs = 0;
    std::uint64_t packBytes = 0;
    // The first pack that could not be written; its files and all later ones
    // are left unpacked.
    Status packError;
};
PublishResult PublishFiles(const Job& job, std::vector<FoundFile> files, unsigned workers,
                           const Hooks& hooks);

// Writes a new manifest of `rows` beside the old one and renames it over
// client.db; on failure the old manifest is untouched.
Status WriteManifest(const std::filesystem::path& saveFolder, const std::vector<Client>& rows,
                     const std::vector<patchset::Mirror>& mirrors = {});

// Where a page run's reports go: the launcher sends them to the pages and the
// log; tests catch them.
struct PageReports {
    std::function<void(const CreateInfo& info, bool force)> send;
    std::function<void(const std::string& line)> log;
    std::function<void(const std::string& text)> error;
};

// startGeneration: one run of the page's generator under the process-wide
// state, with its reports; `workers` 0 means one per logical processor. A
// client or save folder that is a network or device path, the launcher's data
// folder or inside it, is refused with a log line and an error reply.
void StartGeneration(const std::string& client, const std::string& save, const PageReports& reports,
                     unsigned workers = 0);
// The stop request of the page.
void RequestStop(const PageReports& reports);

// The published file of `rel` in the save folder: its row name and path.
std::string RowName(const std::filesystem::path& rel, bool compressed);

}  // namespace generation
