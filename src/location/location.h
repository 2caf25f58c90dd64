// The folder browser: lets the page walk the user's drives and folders one
// level at a time to pick a client folder, and registers the chosen one. Only
// folders are ever listed, never files.
//
// Thread-safety: keeps no state; every function may run on many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace location {

// {"command":"directry","directory":...,"folders":[...]}: the sub-folders of
// the requested folder (null when it has none), or the drives.
struct FolderReply {
    std::string Command = "directry";
    std::string Dir;
    std::optional<std::vector<std::string>> Folders;
};
constexpr auto jsonFields(const FolderReply*) {
    return std::tuple{json::field("command", &FolderReply::Command),
                      json::field("directory", &FolderReply::Dir),
                      json::field("folders", &FolderReply::Folders)};
}

// Handler of "getDirectory": broadcasts the folder reply for "dirname", or
// nothing when that folder can't be read or is a network or device path.
void GetDirectories(std::string message);

// The reply for a requested folder; empty when the folder can't be read or
// is a network or device path (already logged).
std::optional<FolderReply> ReadFolderReply(std::string_view dirname);

// The drive roots in letter order ("C:\"; "/" where there are no drives);
// empty when the system can't tell.
std::vector<std::string> windowsDrives();

// Handler of "saveDirectoryClient": registers the folder, then broadcasts
// {"command":"saveDirectory","error":null} whatever the registration did. A
// network or device path, the data folder or a folder inside it is not
// registered: the reply's "error" is then "Эта папка не может быть папкой
// клиента".
void SaveDirectory(std::string message);

}  // namespace location
