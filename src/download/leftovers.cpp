// Temporary files that a killed launcher left behind. Every file the update
// writes goes first to "<target>.<8 hex digits>.part" beside its target (the
// replacement file's naming); a run removes such files beside the targets its
// manifest names, and in the archive, before it checks anything. So it does
// with a compressed entry's own download ("<target>.gzip"), which lives only
// until it is unpacked: no client file may bear that name.
#include <map>
#include <set>
#include <system_error>

#include "config/config.h"
#include "download/transfer.h"
#include "main/log.h"
#include "patchset/patchset.h"
#include "platform/paths.h"

namespace download {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kRandomDigits = 8;

// The target name a temporary name stands for; empty when it is none.
std::string TargetOfLeftover(std::string_view name) {
    const std::size_t tail = 1 + kRandomDigits + kPartSuffix.size();
    if (name.size() <= tail || !name.ends_with(kPartSuffix) || name[name.size() - tail] != '.') {
        return {};
    }
    for (std::size_t i = name.size() - tail + 1; i < name.size() - kPartSuffix.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return {};
        }
    }
    return std::string(name.substr(0, name.size() - tail));
}

void RemoveIn(const std::filesystem::path& folder, const std::set<std::string>* targets) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string target = TargetOfLeftover(platform::Utf8(it->path().filename()));
        std::error_code typeError;
        if (target.empty() || (targets != nullptr && !targets->contains(target)) ||
            !it->is_regular_file(typeError)) {
            continue;
        }
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError)) {
            logging::Linef("removed the leftover %s", it->path());
        }
    }
}

}  // namespace

void RemoveLeftovers(const std::vector<std::string>& downloadPaths) {
    std::map<std::string, std::set<std::string>> targetsByFolder;
    for (const std::string& path : downloadPaths) {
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
        std::set<std::string>& targets = targetsByFolder[path.substr(0, slash)];
        targets.insert(path.substr(slash + 1));
        targets.insert(patchset::RemoveGzipSuffix(std::string_view(path).substr(slash + 1)));
    }
    for (const auto& [folder, targets] : targetsByFolder) {
        RemoveIn(platform::PathFromUtf8(folder.empty() ? "/" : folder), &targets);
    }
    if (const std::filesystem::path data = config::HomeDir(""); !data.empty()) {
        // Everything in the archive is ours.
        RemoveIn(data / "archive", nullptr);
        // The manifest copy is written the same way.
        const std::set<std::string> manifest{std::string(patchset::kManifestName)};
        RemoveIn(data, &manifest);
    }
}

}  // namespace download
