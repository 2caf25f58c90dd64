// The check of a client folder against a manifest, row by row as an update
// does it, on parallel workers; read-only.
#include <optional>

#include "generation/generation.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace generation {

Result<Check> Verify(const std::filesystem::path& clientFolder,
                     const std::filesystem::path& manifestFile, unsigned workers) {
    Result<std::vector<Client>> rows = patchset::ReadManifest(manifestFile);
    if (!rows) {
        return rows.status();
    }
    Check check;
    check.rows = static_cast<std::int64_t>(rows->size());
    const std::vector<std::optional<std::string>> downloadPaths =
        patchset::DownloadPaths(platform::Utf8(clientFolder), *rows);
    std::vector<std::optional<Difference>> found(rows->size());
    workers = workers != 0 ? workers : DefaultWorkers();
    tasks::ParallelFor(rows->size(), workers, [&](std::size_t i) {
        const Client& row = (*rows)[i];
        if (!downloadPaths[i]) {
            return;
        }
        const std::filesystem::path download = platform::PathFromUtf8(*downloadPaths[i]);
        if (patchset::GetHash(download) == row.Hash) {
            return;
        }
        const Result<platform::PathState> state =
            platform::Examine(patchset::RemoveGzipSuffix(download));
        const bool exists = state && state->exists;
        found[i] = Difference{row.File, exists ? Reason::different : Reason::missing};
    });
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (!downloadPaths[i]) {
            check.unsafe.push_back((*rows)[i].File);
        } else if (found[i]) {
            check.differences.push_back(std::move(*found[i]));
        }
    }
    return check;
}

}  // namespace generation
