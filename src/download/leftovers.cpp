// Temporary files that a killed launcher left behind. Every file the update
// writes goes first to "<target>.<8 hex digits>.part" beside its target (the
// replacement file's naming; a partial download's digits are its row's tag,
// and its sidecar is "<target>.<tag>.resume"); a run removes such files
// beside the targets its manifest names, and in the archive, before it
// checks anything, except the partial downloads that still belong to a row.
// So it does with a compressed entry's own download ("<target>.gzip"), which
// lives only until it is unpacked: no client file may bear that name.
#include <map>
#include <system_error>

#include "datafolder/datafolder.h"
#include "download/transfer.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace download {
namespace {

constexpr std::string_view kSuffixes[] = {".part", ".resume"};
constexpr std::size_t kRandomDigits = 8;

struct Leftover {
    std::string target;  // empty: the name is no leftover
    std::string digits;
};

// The target name and digits a temporary name stands for.
Leftover ParseLeftover(std::string_view name) {
    for (const std::string_view suffix : kSuffixes) {
        const std::size_t tail = 1 + kRandomDigits + suffix.size();
        if (name.size() <= tail || !name.ends_with(suffix) || name[name.size() - tail] != '.') {
            continue;
        }
        const std::string_view digits = name.substr(name.size() - tail + 1, kRandomDigits);
        for (const char c : digits) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return {};
            }
        }
        return {std::string(name.substr(0, name.size() - tail)), std::string(digits)};
    }
    return {};
}

// Target name -> the tag of the partial download kept for it ("" for none).
using Targets = std::map<std::string, std::string>;

void RemoveIn(const std::filesystem::path& folder, const Targets* targets) {
    const Result<std::vector<platform::FolderEntry>> entries = platform::ListFolder(folder);
    if (!entries) {
        return;
    }
    for (const platform::FolderEntry& entry : *entries) {
        // Links are never ours; a folder is no temporary file.
        if (entry.kind != platform::EntryKind::other) {
            continue;
        }
        const Leftover leftover = ParseLeftover(entry.name);
        if (leftover.target.empty()) {
            continue;
        }
        if (targets != nullptr) {
            const auto found = targets->find(leftover.target);
            if (found == targets->end() || found->second == leftover.digits) {
                continue;
            }
        }
        const std::filesystem::path path = folder / platform::PathFromUtf8(entry.name);
        std::error_code removeError;
        if (std::filesystem::remove(platform::SystemPath(path), removeError)) {
            logging::Linef("removed the leftover %s", path);
        }
    }
}

}  // namespace

void RemoveLeftovers(const std::vector<LeftoverTarget>& rows) {
    std::map<std::string, Targets> targetsByFolder;
    for (const auto& [path, tag] : rows) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            continue;
        }
        if (patchset::HasGzipSuffix(path)) {
            std::error_code removeError;
            const std::filesystem::path download = platform::PathFromUtf8(path);
            if (std::filesystem::is_regular_file(download, removeError) &&
                std::filesystem::remove(download, removeError)) {
                logging::Linef("removed the leftover %s", download);
            }
        }
        Targets& targets = targetsByFolder[path.substr(0, slash)];
        targets[path.substr(slash + 1)] = tag;
        // Beside the final path only the unpacking's temporaries: none is kept.
        targets.emplace(patchset::RemoveGzipSuffix(std::string_view(path).substr(slash + 1)), "");
    }
    for (const auto& [folder, targets] : targetsByFolder) {
        RemoveIn(platform::PathFromUtf8(folder.empty() ? "/" : folder), &targets);
    }
    if (const std::filesystem::path data = datafolder::HomeDir(""); !data.empty()) {
        // Everything in the archive is ours.
        RemoveIn(data / "archive", nullptr);
        // The manifest copy is written the same way.
        const Targets manifest{{std::string(patchset::kManifestName), ""}};
        RemoveIn(data, &manifest);
    }
}

}  // namespace download
