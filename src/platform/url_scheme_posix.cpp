// The scheme's desktop entry and its default-handler line in mimeapps.list.
// Both files are replaced whole (a fresh sibling renamed over the old one), so
// a failure leaves the previous file as it was; the other lines and sections
// of mimeapps.list are kept byte for byte.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/desktop_entry_posix.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/url_scheme.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultSection = "[Default Applications]";

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder; empty when neither is known.
fs::path XdgFolder(const char* variable, const char* belowHome) {
    const std::string value = Environment(variable);
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    const std::string home = Environment("HOME");
    return home.empty() ? fs::path() : fs::path(home) / belowHome;
}

std::string DesktopEntry(const UrlSchemeHandler& handler) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           handler.name +
           "\n"
           "Exec=" +
           DesktopExecArgument(Utf8(handler.executable)) +
           " %u\n"
           "MimeType=x-scheme-handler/" +
           handler.scheme +
           ";\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string ErrorText(const fs::path& path, const std::string& what) {
    return Utf8(path) + ": " + what;
}

// Writes `content` to a new file beside `target` and renames it over `target`.
Status ReplaceFile(const fs::path& target, std::string_view content, unsigned permissions) {
    if (Status made = MakeFolders(target.parent_path(), 0700); !made) {
        return Status::Error(ErrorText(target.parent_path(), made.error()));
    }
    if (Status replaced = ReplaceFileContents(target, content, permissions); !replaced) {
        return Status::Error(ErrorText(target, replaced.error()));
    }
    return {};
}

std::string_view Trimmed(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

// The list's text with `mimeType` given to `entry` in its default section:
// every earlier line for the type in that section gives way to one new line
// where the first of them stood (else right below the section's header); a
// list without the section gets it appended.
std::string WithDefaultHandler(const std::string& list, std::string_view mimeType,
                               std::string_view entry) {
    const std::string line = std::string(mimeType) + "=" + std::string(entry) + "\n";
    std::string result;
    bool inDefaults = false;
    bool sectionSeen = false;
    bool written = false;
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find('\n', at);
        end = end == std::string::npos ? list.size() : end + 1;
        const std::string_view current(list.data() + at, end - at);
        at = end;
        const std::string_view text = Trimmed(current);
        if (!text.empty() && text.front() == '[') {
            if (inDefaults && !written) {
                result += line;
                written = true;
            }
            inDefaults = text == kDefaultSection;
            sectionSeen = sectionSeen || inDefaults;
            result += current;
            if (!result.empty() && result.back() != '\n') {
                result += '\n';
            }
            continue;
        }
        const auto equals = text.find('=');
        if (inDefaults && equals != std::string_view::npos &&
            Trimmed(text.substr(0, equals)) == mimeType) {
            if (!written) {
                result += line;
                written = true;
            }
            continue;
        }
        result += current;
    }
    if (!written) {
        if (!result.empty() && result.back() != '\n') {
            result += '\n';
        }
        if (!sectionSeen) {
            result += std::string(kDefaultSection) + "\n";
        }
        result += line;
    }
    return result;
}

Status MakeDefaultHandler(fs::path list, std::string_view mimeType, std::string_view entry) {
    std::error_code ec;
    // A linked list (dotfile managers do this) is changed where it lives.
    if (fs::is_symlink(list, ec)) {
        list = fs::weakly_canonical(list, ec);
        if (ec) {
            return Status::Error(ErrorText(list, ec.message()));
        }
    }
    std::string content;
    unsigned permissions = 0644;
    const auto status = fs::status(list, ec);
    if (fs::exists(status)) {
        if (!fs::is_regular_file(status)) {
            return Status::Error(ErrorText(list, "not a regular file"));
        }
        std::ifstream in(list, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in.is_open() || in.bad()) {
            return Status::Error(ErrorText(list, "can't be read"));
        }
        content = text.str();
        permissions = static_cast<unsigned>(status.permissions()) & 0777;
    }
    return ReplaceFile(list, WithDefaultHandler(content, mimeType, entry), permissions);
}

}  // namespace

std::vector<std::string> RegisterUrlScheme(const UrlSchemeHandler& handler) {
    const fs::path dataHome = XdgFolder("XDG_DATA_HOME", ".local/share");
    const fs::path configHome = XdgFolder("XDG_CONFIG_HOME", ".config");
    if (dataHome.empty() || configHome.empty()) {
        return {"the home folder is not known"};
    }
    const std::string entryName = handler.scheme + ".desktop";
    if (Status written =
            ReplaceFile(dataHome / "applications" / entryName, DesktopEntry(handler), 0644);
        !written) {
        // A default handler without its entry would point nowhere.
        return {written.error()};
    }
    if (Status made = MakeDefaultHandler(configHome / "mimeapps.list",
                                         "x-scheme-handler/" + handler.scheme, entryName);
        !made) {
        return {made.error()};
    }
    return {};
}

}  // namespace platform
