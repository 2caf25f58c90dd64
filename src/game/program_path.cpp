// Lexical path cleaning for the program path of a game start.
#include "game/program_path.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace game {

namespace {

bool IsSeparator(char c, PathStyle style) {
    return style == PathStyle::windows ? (c == '\\' || c == '/') : c == '/';
}

// The length of a leading drive ("C:") or share ("\\host\share").
std::size_t VolumeLength(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows) {
        return 0;
    }
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return 2;
    }
    if (path.size() >= 5 && IsSeparator(path[0], style) && IsSeparator(path[1], style) &&
        !IsSeparator(path[2], style) && path[2] != '.') {
        // \\host\share: up to the separator after the share name.
        std::size_t i = 2;
        while (i < path.size() && !IsSeparator(path[i], style)) {
            ++i;
        }
        if (i + 1 >= path.size() || IsSeparator(path[i + 1], style)) {
            return 0;
        }
        ++i;
        while (i < path.size() && !IsSeparator(path[i], style)) {
            ++i;
        }
        return i;
    }
    return 0;
}

}  // namespace

PathStyle NativePathStyle() {
    return std::filesystem::path::preferred_separator == '\\' ? PathStyle::windows
                                                              : PathStyle::posix;
}

std::string CleanPath(std::string_view path, PathStyle style) {
    const char separator = style == PathStyle::windows ? '\\' : '/';
    const std::size_t volumeLength = VolumeLength(path, style);
    std::string volume(path.substr(0, volumeLength));
    std::replace(volume.begin(), volume.end(), '/', separator);
    const std::string_view rest = path.substr(volumeLength);
    const bool rooted = !rest.empty() && IsSeparator(rest.front(), style);

    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end], style)) {
            ++end;
        }
        const std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == ".") {
            // repeated separators and "." say nothing
        } else if (element == "..") {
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
    if (cleaned.size() == volume.size() && !(volumeLength > 2)) {
        // Nothing but a drive, or nothing at all: the current folder.
        cleaned += '.';
    }
    return cleaned;
}

std::string ProgramPath(std::string_view folder, std::string_view application, PathStyle style) {
    if (folder.empty()) {
        return application.empty() ? std::string() : CleanPath(application, style);
    }
    std::string joined(folder);
    joined += style == PathStyle::windows ? '\\' : '/';
    joined += application;
    return CleanPath(joined, style);
}

}  // namespace game
