// Paths that a page sends: their lexical cleaning, and which folders a page
// may have the launcher touch at all. On Windows a path that names another
// machine or a device ("\\host\share", "//host/share", "\\?\...", "\\.\...")
// is refused before anything opens it, since merely opening a share sends the
// user's credentials to its host; the launcher's own data folder, every
// folder inside it and every folder that holds it are refused too, so that
// no page can have its files published or written over.
//
// Thread-safety: stateless; any function may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pagepaths {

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

// A path that names another machine or a device rather than a place on this
// machine's drives: in the Windows style, any path that starts with two
// separators, or with "\??\". Never in the POSIX style.
bool IsNetworkOrDevicePath(std::string_view path, PathStyle style);

// Whether the cleaned `path` lies strictly inside the cleaned `folder`
// (lexically; letters compared ignoring case in the Windows style).
bool IsInside(std::string_view folder, std::string_view path, PathStyle style);

// Why a folder a page sent can't be used by the launcher, in the native
// style: a network or device path; the data folder, a folder inside it or a
// folder that holds it, compared by file identity, so that no other
// spelling of the same folder gets through. Nothing when it can be used.
std::optional<std::string> RefusedFolder(std::string_view folder);

}  // namespace pagepaths
