// Putting a verified download in place of the installed launcher, the mark
// that tells the new launcher it was started by a self-update, and what an
// earlier self-update left behind.
#include <system_error>

#include "datafolder/datafolder.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program_replace.h"
#include "selfupdate/check.h"
#include "selfupdate/selfupdate.h"

namespace selfupdate {

namespace {

constexpr std::string_view kRestartMark = "Launcher.restart";

// "Launcher_" and 8 lower-case hexadecimal digits, then the program suffix:
// a download of `download`, finished or not.
bool IsDownloadName(std::string_view name) {
    const std::string_view suffix = platform::ExecutableSuffix();
    if (!name.starts_with("Launcher_") || !name.ends_with(suffix) ||
        name.size() != 9 + 8 + suffix.size()) {
        return false;
    }
    return name.substr(9, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Status install(const std::filesystem::path& path) {
    const std::filesystem::path target = datafolder::Launcher();
    const std::filesystem::path old = datafolder::HomeDir("Launcher.old");
    if (target.empty() || old.empty()) {
        return Status::Error("the data folder is not available");
    }
    if (Status made = platform::MakeFolders(target.parent_path(), 0700); !made) {
        return made;
    }
    return platform::ReplaceProgram(target, path, old);
}

Status markRestart() {
    const std::filesystem::path mark = datafolder::HomeDir(kRestartMark);
    if (mark.empty()) {
        return Status::Error("the data folder is not available");
    }
    return platform::ReplaceFileContents(mark, "", 0600);
}

bool StartedBySelfUpdate() {
    const std::filesystem::path mark = datafolder::HomeDir(kRestartMark);
    std::error_code ec;
    return !mark.empty() && std::filesystem::remove(platform::SystemPath(mark), ec);
}

void RemoveLeftovers() {
    const std::filesystem::path folder = datafolder::HomeDir("");
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(folder / "Launcher.old"), ec);
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::SystemPath(folder), ec)) {
        if (IsDownloadName(platform::Utf8(entry.path().filename()))) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

}  // namespace selfupdate
