// The path of the program to start, formed from the client folder and the
// requested application path and cleaned lexically. Private to the game module.
#pragma once

#include <string>
#include <string_view>

namespace game {

enum class PathStyle {
    // "\" separators ("/" turned into "\"), a drive letter or \\host\share kept.
    windows,
    // "/" separators.
    posix,
};

// The style of the system this runs on.
PathStyle NativePathStyle();

// `path` cleaned without looking at the disk: separators in the style's form,
// repeated ones collapsed, "." elements dropped, ".." removing the element
// before it (at the root it is dropped; at the start of a relative path it
// stays). An empty result is ".".
std::string CleanPath(std::string_view path, PathStyle style);

// `folder` joined with `application` and cleaned; an empty folder leaves the
// application alone (cleaned); both empty give an empty path.
std::string ProgramPath(std::string_view folder, std::string_view application, PathStyle style);

}  // namespace game
