// Where things live on this system: the base of the per-user data folder, the
// running executable, the temporary folder, and the UTF-8 <-> path conversions
// every module uses (paths on the wire and in databases are UTF-8 text).
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The per-user data folder ("dustLoom" in the roaming application data on
// Windows, in the XDG data home on Linux); empty when the user's profile or
// home folder is not known.
std::filesystem::path DataFolderBase();

// What ends the name of an executable file here: ".exe" on Windows, nothing on Linux.
std::string_view ExecutableSuffix();

// The system's temporary folder.
std::filesystem::path TempFolder();

// The full path of the running executable; empty when unknown.
std::filesystem::path ExecutablePath();

std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8(const std::filesystem::path& path);

// The form of `path` to hand to the system's file functions. On Windows a path
// too long for the classic limit of 260 characters is made absolute and
// cleaned ("/" becomes "\", "." and ".." resolved) and gets the long-path
// prefix ("\\?\", or "\\?\UNC\" for a share); shorter paths, and
// every path on Linux, come back unchanged. Messages keep showing the path
// itself, never this form.
std::filesystem::path SystemPath(const std::filesystem::path& path);

// The value of an environment variable as UTF-8; empty when unset.
std::string Environment(std::string_view name);

}  // namespace platform

namespace platform {

// Sets (or, with an empty value, removes) an environment variable of this process.
void SetEnvironment(std::string_view name, std::string_view value);

}  // namespace platform
