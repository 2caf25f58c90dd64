// Pieces of XDG desktop entries shared by the autostart entry and the URL
// scheme handler (Linux only).
#pragma once

#include <string>

namespace platform {

// The executable as one argument of an Exec key: quoted with the quoting
// rule's escapes, then the string escapes of the file format, and "%%" for a
// literal percent sign.
std::string DesktopExecArgument(const std::string& path);

}  // namespace platform
