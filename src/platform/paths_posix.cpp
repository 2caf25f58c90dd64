// Paths on Linux: XDG base directories, /proc/self/exe, byte-transparent UTF-8.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace platform {

std::string Environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // Copied at once, since a later change to the environment may invalidate the pointer. Unset
    // and empty look the same to callers.
    return value ? value : "";
}

std::filesystem::path DataFolderBase() {
    // XDG: a relative XDG_DATA_HOME is to be ignored.
    const std::string dataHome = Environment("XDG_DATA_HOME");
    // "/data" gives "/data/dustLoom"; an empty or relative value falls through to HOME.
    if (!dataHome.empty() && dataHome.front() == '/') {
        return std::filesystem::path(dataHome) / "dustLoom";
    }
    const std::string home = Environment("HOME");
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "share" / "dustLoom";
}

std::string_view ExecutableSuffix() {
    return "";
}

std::filesystem::path TempFolder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    // The lookup fails when, for example, TMPDIR names something that is not a folder; "/tmp" is
    // then used unchecked.
    return ec ? std::filesystem::path("/tmp") : path;
}

std::filesystem::path ExecutablePath() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running program's file, however it was started.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(text);
}

std::string Utf8(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path SystemPath(const std::filesystem::path& path) {
    return path;
}

}  // namespace platform

namespace platform {

void SetEnvironment(std::string_view name, std::string_view value) {
    // An empty value removes the variable instead of storing "", which `Environment` could not
    // tell apart but child processes could.
    if (value.empty()) {
        ::unsetenv(std::string(name).c_str());
    } else {
        ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
    }
}

}  // namespace platform
