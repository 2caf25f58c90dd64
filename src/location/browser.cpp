// The folder browser: drive roots, the sub-folders of one folder, and the
// registration of the chosen folder.
#include <algorithm>

#include "files/files.h"
#include "location/location.h"
#include "main/log.h"
#include "pagepaths/pagepaths.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "sockets/sockets.h"

namespace location {

namespace {

// The request of "getDirectory".
struct pathAdd {
    std::string Dirname;
};
constexpr auto jsonFields(const pathAdd*) {
    return std::tuple{json::field("dirname", &pathAdd::Dirname)};
}

struct SaveReply {
    std::string Command = "saveDirectory";
    // Null unless the folder was refused; the store's failures show as its own replies.
    std::optional<std::string> Error;
};
constexpr auto jsonFields(const SaveReply*) {
    return std::tuple{json::field("command", &SaveReply::Command),
                      json::field("error", &SaveReply::Error)};
}

bool AsksForDrives(std::string_view dirname) {
    return dirname.empty() || dirname == "." || dirname == ".\\";
}

// The folder and the sub-folder's name joined and cleaned, in this system's
// separators, with a final separator so the page can send it back as is.
std::string SubFolderText(std::string_view dirname, const std::string& name) {
    const std::filesystem::path joined =
        (platform::PathFromUtf8(dirname) / platform::PathFromUtf8(name)).lexically_normal();
    std::string text = platform::Utf8(joined);
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    if (text.empty() || text.back() != separator) {
        text += separator;
    }
    return text;
}

}  // namespace

std::vector<std::string> windowsDrives() {
    Result<std::vector<std::string>> drives = platform::DriveRoots();
    if (!drives) {
        logging::Line(drives.error());
        return {};
    }
    return *drives;
}

std::optional<FolderReply> ReadFolderReply(std::string_view dirname) {
    if (AsksForDrives(dirname)) {
        // An empty list, not null, when the drives can't be read.
        return FolderReply{"directry", "", windowsDrives()};
    }
    logging::Line(dirname);
    if (pagepaths::IsNetworkOrDevicePath(dirname, pagepaths::NativePathStyle())) {
        logging::Line("Папка не просматривается: a network or device path");
        return std::nullopt;
    }
    Result<std::vector<platform::FolderEntry>> entries =
        platform::ListFolder(platform::PathFromUtf8(dirname));
    if (!entries) {
        logging::Line(entries.error());
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : *entries) {
        if (entry.kind == platform::EntryKind::folder) {
            names.push_back(entry.name);
        }
    }
    // Byte order of the UTF-8 names: capitals before small letters.
    std::sort(names.begin(), names.end());
    FolderReply reply{"directry", std::string(dirname), std::nullopt};
    if (!names.empty()) {
        reply.Folders.emplace();
        for (const std::string& name : names) {
            reply.Folders->push_back(SubFolderText(dirname, name));
        }
    }
    return reply;
}

void GetDirectories(std::string message) {
    pathAdd request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
    }
    if (std::optional<FolderReply> reply = ReadFolderReply(request.Dirname)) {
        sockets::Send(*reply, true);
    }
}

void SaveDirectory(std::string message) {
    // A request that can't be read is the store's to log.
    files::ClientChronicleSave request;
    if (json::Read(message, request)) {
        if (const std::optional<std::string> why = pagepaths::RefusedFolder(request.Dir)) {
            logging::Line("Папка клиента отклонена: " + request.Dir + ": " + *why);
            sockets::Send(SaveReply{"saveDirectory", "Эта папка не может быть папкой клиента"},
                          true);
            return;
        }
    }
    files::SaveDir(std::move(message));
    sockets::Send(SaveReply{}, true);
}

}  // namespace location
