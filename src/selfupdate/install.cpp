// Putting a verified download in place of the installed launcher.
#include <fstream>
#include <system_error>

#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "selfupdate/check.h"

namespace selfupdate {

namespace {

Status fileError(std::string_view what, const std::filesystem::path& path,
                 const std::error_code& ec) {
    return Status::Error(std::string(what) + " " + platform::Utf8(path) + ": " + ec.message());
}

// The byte-for-byte copy used where a rename can't replace the target (e.g.
// another volume). The target is created or truncated.
Status copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(platform::SystemPath(from), std::ios::binary);
    if (!in) {
        return Status::Error("open " + platform::Utf8(from) + ": cannot read");
    }
    std::ofstream out(platform::SystemPath(to), std::ios::binary | std::ios::trunc);
    if (!out) {
        return Status::Error("open " + platform::Utf8(to) + ": cannot write");
    }
    std::string buffer(64 * 1024, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.write(buffer.data(), in.gcount());
        if (!out) {
            return Status::Error("write " + platform::Utf8(to) + ": failed");
        }
    }
    if (in.bad()) {
        return Status::Error("read " + platform::Utf8(from) + ": failed");
    }
    out.close();
    if (!out) {
        return Status::Error("write " + platform::Utf8(to) + ": failed");
    }
    return {};
}

}  // namespace

Status install(const std::filesystem::path& path) {
    const std::filesystem::path target = config::Launcher();
    const std::filesystem::path old = config::HomeDir("Launcher.old");
    if (target.empty() || old.empty()) {
        return Status::Error("the data folder is not available");
    }
    if (Status made = platform::MakeFolders(target.parent_path(), 0700); !made) {
        return made;
    }
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(old), ec);

    // Windows lets a running executable be renamed, so this works while the
    // target is the launcher that runs this code.
    bool movedAside = false;
    if (std::filesystem::status(platform::SystemPath(target), ec).type() !=
            std::filesystem::file_type::not_found &&
        !ec) {
        std::filesystem::rename(platform::SystemPath(target), platform::SystemPath(old), ec);
        if (ec) {
            return fileError("rename", target, ec);
        }
        movedAside = true;
    }

    std::filesystem::rename(platform::SystemPath(path), platform::SystemPath(target), ec);
    Status placed;
    if (ec) {
        placed = copyInto(path, target);
        if (placed) {
            std::filesystem::remove(platform::SystemPath(path), ec);
        }
    }
    if (placed) {
        placed = platform::MakeExecutable(target);
    }
    if (!placed) {
        // Never leave the data folder without a launcher: the one moved aside
        // goes back (the download stays for a look at what went wrong).
        if (movedAside) {
            std::filesystem::remove(platform::SystemPath(target), ec);
            std::filesystem::rename(platform::SystemPath(old), platform::SystemPath(target), ec);
        }
        return placed;
    }
    return {};
}

}  // namespace selfupdate
