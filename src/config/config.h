// The launcher's own storage and settings: the per-user data folder and the
// paths inside it.
//
// Thread-safety: the data-folder functions keep no state and may be called
// from any thread at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace config {

// The path of `name` (a file or folder name, possibly below a sub-folder such
// as "archive/x.gzip") inside the data folder, after making sure the folder
// that will hold it exists and is private to the user. Empty when that can't
// be done, or when the user's profile folder is unknown. The empty name gives
// the data folder itself.
std::filesystem::path HomeDir(std::string_view name);

// The data folder joined with the folder part of `name`.
std::filesystem::path getDirPath(std::string_view name);

// HomeDir("launcher.db"): the client-folder database.
std::filesystem::path FileDBConfig();

// The installed launcher executable in the data folder.
std::filesystem::path Launcher();

// Makes sure `folder` exists, creating it and its parents with bits 0777.
Status ensureDirExists(const std::filesystem::path& folder);

}  // namespace config
