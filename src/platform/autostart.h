// The entry that starts a program when the user logs on: on Windows the
// shortcut "Launcher.lnk" in the user's Startup folder, written through the
// shell's scriptable "WScript.Shell" object; on Linux the XDG autostart entry
// "Launcher.desktop".
//
// Stateless. Writing on Windows initialises COM (single-threaded apartment)
// on the calling thread for the time of the call.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform {

// Where the entry lives (absolute); an error when the user's profile folder
// (Linux: the configuration home) is not known.
Result<std::filesystem::path> AutostartEntryPath();

// Writes the entry at `entry` so that it starts `target`, replacing an entry
// of that name. The target need not exist yet.
Status WriteAutostartEntry(const std::filesystem::path& entry, const std::filesystem::path& target);

// Deletes the entry; a missing entry is an error too.
Status RemoveAutostartEntry(const std::filesystem::path& entry);

}  // namespace platform
