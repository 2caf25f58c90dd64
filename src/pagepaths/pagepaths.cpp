// Lexical path cleaning, and which folders a page may name: no shares or
// devices, nothing of the launcher's own.
#include "pagepaths/pagepaths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file_identity.h"
#include "platform/paths.h"

namespace pagepaths {

namespace {

bool IsSeparator(char c, PathStyle style) {
    // In the POSIX style a backslash is an ordinary character of a name.
    return style == PathStyle::windows ? (c == '\\' || c == '/') : c == '/';
}

// The length of a leading drive ("C:") or share ("\\host\share").
std::size_t VolumeLength(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows) {
        return 0;
    }
    // "C:dir" has a drive too, but its rest isn't rooted, so it stays relative to that drive's
    // current folder.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return 2;
    }
    // Five characters make the shortest share, "\\a\b". A dot in third place means a device path
    // such as "\\.\x", which gets no volume.
    if (path.size() >= 5 && IsSeparator(path[0], style) && IsSeparator(path[1], style) &&
        !IsSeparator(path[2], style) && path[2] != '.') {
        // \\host\share: up to the separator after the share name.
        std::size_t i = 2;
        while (i < path.size() && !IsSeparator(path[i], style)) {
            ++i;
        }
        // Without a share name, as in "\\host" or "\\host\", there is no volume, and the leading
        // separators count as a plain root.
        if (i + 1 >= path.size() || IsSeparator(path[i + 1], style)) {
            return 0;
        }
        ++i;
        while (i < path.size() && !IsSeparator(path[i], style)) {
            ++i;
        }
        // For "\\host\share\dir" this is 12, the length of "\\host\share".
        return i;
    }
    return 0;
}

char Folded(char c, PathStyle style) {
    return style == PathStyle::windows && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                                               : c;
}

bool SameText(std::string_view a, std::string_view b, PathStyle style) {
    // The sizes must be compared first, since `std::equal` reads as many characters of `b` as `a`
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [style](char x, char y) { return Folded(x, style) == Folded(y, style); });
}

// The folder as it really is: absolute, with the links of its existing part resolved.
std::string Resolved(const std::filesystem::path& folder) {
    std::error_code ec;
    // Unlike `canonical`, this accepts a folder that doesn't exist yet.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    if (ec) {
        resolved = std::filesystem::absolute(folder, ec);
    }
    // Cleaning gives both sides of a later comparison the same separators and no trailing one,
    // except at a root.
    return CleanPath(platform::Utf8(resolved), NativePathStyle());
}

}  // namespace

PathStyle NativePathStyle() {
    return std::filesystem::path::preferred_separator == '\\' ? PathStyle::windows
                                                              : PathStyle::posix;
}

// In the Windows style "C:/a//b/../c" splits into the volume "C:" and a rooted rest; "b" is pushed
// and popped again, and the result is "C:\a\c".
std::string CleanPath(std::string_view path, PathStyle style) {
    const char separator = style == PathStyle::windows ? '\\' : '/';
    const std::size_t volumeLength = VolumeLength(path, style);
    std::string volume(path.substr(0, volumeLength));
    // Only the volume needs its slashes turned; the other elements are joined with the right
    // separator below.
    std::replace(volume.begin(), volume.end(), '/', separator);
    const std::string_view rest = path.substr(volumeLength);
    const bool rooted = !rest.empty() && IsSeparator(rest.front(), style);

    std::vector<std::string_view> elements;
    std::size_t start = 0;
    // The bound includes the end, so an empty rest or a trailing separator yields one empty
    // element, which is skipped.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end], style)) {
            ++end;
        }
        const std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == ".") {
            // repeated separators and "." say nothing
        } else if (element == "..") {
            // Only a real name can be removed: "a/../../b" drops "a", keeps the second ".." and
            // becomes "../b".
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
        } else {
            elements.push_back(element);
        }
        start = end + 1;
    }

    std::string cleaned = volume;
    if (rooted) {
        cleaned += separator;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            cleaned += separator;
        }
        cleaned += elements[i];
    }
    // Nothing followed the volume. A volume longer than two characters is a share, which stands
    // for itself, while "C:" becomes "C:." and an empty path ".".
    if (cleaned.size() == volume.size() && !(volumeLength > 2)) {
        // Nothing but a drive, or nothing at all: the current folder.
        cleaned += '.';
    }
    return cleaned;
}

bool IsNetworkOrDevicePath(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows) {
        return false;
    }
    // This needs the path as it was sent: `CleanPath` turns "\\host" into "\host", which would no
    // longer match.
    return (path.size() >= 2 && IsSeparator(path[0], style) && IsSeparator(path[1], style)) ||
           (path.size() >= 4 && IsSeparator(path[0], style) && path.substr(1, 2) == "??" &&
            IsSeparator(path[3], style));
}

bool IsInside(std::string_view folder, std::string_view path, PathStyle style) {
    std::string prefix = CleanPath(folder, style);
    const std::string cleaned = CleanPath(path, style);
    // The closing separator keeps "/data2" from counting as inside "/data". A root such as "/" has
    // it already.
    if (prefix.empty() || !IsSeparator(prefix.back(), style)) {
        prefix += style == PathStyle::windows ? '\\' : '/';
    }
    // The folder itself is shorter than the prefix and so isn't inside, which is why
    // `RefusedFolder` tests for equality separately.
    return cleaned.size() > prefix.size() &&
           SameText(std::string_view(cleaned).substr(0, prefix.size()), prefix, style);
}

std::optional<std::string> RefusedFolder(std::string_view folder) {
    const PathStyle style = NativePathStyle();
    if (IsNetworkOrDevicePath(folder, style)) {
        return "a network or device path";
    }
    const std::filesystem::path data = platform::DataFolderBase();
    if (data.empty()) {
        return std::nullopt;
    }
    const std::string resolvedData = Resolved(data);
    const std::string resolvedFolder = Resolved(platform::PathFromUtf8(folder));
    if (SameText(resolvedFolder, resolvedData, style) ||
        IsInside(resolvedData, resolvedFolder, style)) {
        return "the launcher's data folder";
    }
    // By identity, whatever text names them: the folder or one of the folders
    // that hold it is the data folder; or the folder holds the data folder.
    const std::optional<platform::FileIdentity> dataIdentity = platform::IdentityOf(data);
    if (!dataIdentity) {
        return std::nullopt;  // no data folder yet: nothing of it to reach
    }
    const std::filesystem::path asked = platform::PathFromUtf8(resolvedFolder);
    for (std::filesystem::path step = asked;; step = step.parent_path()) {
        if (platform::IdentityOf(step) == dataIdentity) {
            return "the launcher's data folder";
        }
        if (step == step.parent_path() || step.empty()) {
            break;
        }
    }
    if (const std::optional<platform::FileIdentity> askedIdentity = platform::IdentityOf(asked)) {
        for (const std::filesystem::path& spelling : {data, platform::PathFromUtf8(resolvedData)}) {
            for (std::filesystem::path step = spelling;; step = step.parent_path()) {
                if (platform::IdentityOf(step) == askedIdentity) {
                    return "a folder that holds the launcher's data folder";
                }
                if (step == step.parent_path() || step.empty()) {
                    break;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace pagepaths
