// The check of a client folder against a manifest, row by row as an update
// does it, on parallel workers; read-only.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "generation/generation.h"
#include "patchset/patchset.h"
#include "platform/paths.h"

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
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < rows->size(); i = next++) {
            const Client& row = (*rows)[i];
            if (!downloadPaths[i]) {
                continue;
            }
            const std::filesystem::path download = platform::PathFromUtf8(*downloadPaths[i]);
            if (patchset::GetHash(download) == row.Hash) {
                continue;
            }
            std::error_code ec;
            const bool exists = std::filesystem::exists(patchset::RemoveGzipSuffix(download), ec);
            found[i] = Difference{row.File, exists ? Reason::different : Reason::missing};
        }
    };
    workers = std::max(1u, workers != 0 ? workers : DefaultWorkers());
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back(work);
    }
    for (std::thread& worker : pool) {
        worker.join();
    }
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
