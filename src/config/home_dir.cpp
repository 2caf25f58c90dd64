// The data folder and the paths inside it.
#include <string>

#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace config {

// Drops the last component: "archive/x.gzip" gives the archive folder under the base,
// "launcher.db" the base itself. The name must be relative, since joining an absolute path would
// discard the base.
std::filesystem::path getDirPath(std::string_view name) {
    return (platform::DataFolderBase() / platform::PathFromUtf8(name).parent_path())
        .lexically_normal();
}

std::filesystem::path HomeDir(std::string_view name) {
    const std::filesystem::path base = platform::DataFolderBase();
    // Without this check the join would give a relative path, and files would land under the
    // working directory.
    if (base.empty()) {
        return {};
    }
    const std::filesystem::path folder = getDirPath(name);
    const Result<platform::PathState> state = platform::Examine(folder);
    if (state && !state->exists) {
        if (!platform::MakeFolders(folder, 0700)) {
            return {};
        }
    } else if (state) {
        // Applied on every call, so a folder that already existed with wider access is narrowed
        // too.
        if (!platform::RestrictToOwner(folder)) {
            return {};
        }
    }
    // An empty name also leaves a trailing separator here, which is trimmed below to give the base
    // folder.
    std::filesystem::path joined = (base / platform::PathFromUtf8(name)).lexically_normal();
    // "dustLoom/" and "dustLoom/." name the folder itself.
    if (!joined.has_filename()) {
        joined = joined.parent_path();
    }
    return joined;
}

std::filesystem::path FileDBConfig() {
    return HomeDir("launcher.db");
}

std::filesystem::path Launcher() {
    return HomeDir(std::string("Launcher") + std::string(platform::ExecutableSuffix()));
}

// Unlike HomeDir, this leaves an existing folder's access alone before calling MakeFolders.
Status ensureDirExists(const std::filesystem::path& folder) {
    if (const Result<platform::PathState> state = platform::Examine(folder); !state) {
        return state.status();
    }
    return platform::MakeFolders(folder, 0777);
}

}  // namespace config
