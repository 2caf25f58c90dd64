// The per-user data folder, where the launcher keeps everything it stores
// (settings, the client-folder database, the manifest copy, the archive, the
// logs, its installed executable), and the paths inside it.
//
// Asking for a path is not read-only: `HomeDir` creates the folder that will
// hold the name when it is missing (owner-only), and makes an existing one
// private to the user again. It keeps no state and may be called from any
// thread at once; a folder that another thread creates meanwhile is success.
#pragma once

#include <filesystem>
#include <string_view>

namespace datafolder {

// The path of `name` (a file or folder name, possibly below a sub-folder such
// as "archive/x.gzip") inside the data folder, after creating the folder that
// will hold it, or restricting that folder to its owner when it exists. Empty
// when that can't be done, or when the user's profile folder is unknown. The
// empty name gives the data folder itself.
std::filesystem::path HomeDir(std::string_view name);

// The data folder joined with the folder part of `name`; touches nothing.
std::filesystem::path getDirPath(std::string_view name);

// HomeDir("launcher.db"): the client-folder database.
std::filesystem::path FileDBConfig();

// HomeDir of the installed launcher executable's name.
std::filesystem::path Launcher();

}  // namespace datafolder
