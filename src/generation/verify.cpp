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

namespace {

// The row's file below the client folder: "/"-separated elements with "." and
// ".." resolved (a leading "/" adds nothing); none when it climbs out.
std::optional<std::filesystem::path> LocalPath(const std::filesystem::path& clientFolder,
                                               std::string_view file) {
    std::vector<std::string_view> elements;
    while (!file.empty()) {
        const std::size_t end = file.find_first_of("/\\");
        const std::string_view element = file.substr(0, end);
        file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            if (elements.empty()) {
                return std::nullopt;
            }
            elements.pop_back();
            continue;
        }
        elements.push_back(element);
    }
    std::filesystem::path path = clientFolder;
    for (std::string_view element : elements) {
        path /= platform::PathFromUtf8(element);
    }
    return path;
}

}  // namespace

Result<Check> Verify(const std::filesystem::path& clientFolder,
                     const std::filesystem::path& manifestFile, unsigned workers) {
    Result<std::vector<Client>> rows = ReadManifest(manifestFile);
    if (!rows) {
        return rows.status();
    }
    Check check;
    check.rows = static_cast<std::int64_t>(rows->size());
    std::vector<std::optional<Difference>> found(rows->size());
    std::vector<char> outside(rows->size(),
                              0);  // not vector<bool>: workers write neighbours at once
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < rows->size(); i = next++) {
            const Client& row = (*rows)[i];
            const std::optional<std::filesystem::path> download = LocalPath(clientFolder, row.File);
            if (!download) {
                outside[i] = true;
                continue;
            }
            if (patchset::GetHash(*download) == row.Hash) {
                continue;
            }
            std::error_code ec;
            const bool exists = std::filesystem::exists(patchset::RemoveGzipSuffix(*download), ec);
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
        if (outside[i]) {
            check.outside.push_back((*rows)[i].File);
        } else if (found[i]) {
            check.differences.push_back(std::move(*found[i]));
        }
    }
    return check;
}

}  // namespace generation
