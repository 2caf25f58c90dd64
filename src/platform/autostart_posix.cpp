// The autostart entry on Linux: an XDG autostart desktop entry in the user's
// configuration home, written to a scratch file and moved into place.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/autostart.h"
#include "platform/desktop_entry_posix.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace platform {

Result<std::filesystem::path> AutostartEntryPath() {
    // XDG: a relative XDG_CONFIG_HOME is to be ignored.
    const std::string configHome = Environment("XDG_CONFIG_HOME");
    if (!configHome.empty() && configHome.front() == '/') {
        return std::filesystem::path(configHome) / "autostart" / "Launcher.desktop";
    }
    const std::string home = Environment("HOME");
    if (home.empty()) {
        return Result<std::filesystem::path>::Error("not dir $HOME");
    }
    return std::filesystem::absolute(std::filesystem::path(home) / ".config" / "autostart" /
                                     "Launcher.desktop");
}

Status WriteAutostartEntry(const std::filesystem::path& entry,
                           const std::filesystem::path& target) {
    const std::filesystem::path folder = entry.parent_path();
    if (Status made = MakeFolders(folder, 0700); !made) {
        return made;
    }
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Launcher\n"
        "Exec=" +
        DesktopExecArgument(Utf8(target)) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return ReplaceFileContents(entry, text, 0644);
}

Status RemoveAutostartEntry(const std::filesystem::path& entry) {
    if (::unlink(entry.c_str()) != 0) {
        return Status::Error("remove " + Utf8(entry) + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace platform
