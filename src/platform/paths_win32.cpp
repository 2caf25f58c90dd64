// Paths on Windows: the roaming application data under USERPROFILE, the
// module file name, wide-character paths converted from and to UTF-8.
#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

std::string Environment(std::string_view name) {
    const std::wstring wideName = Widen(name);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return {};
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(got);
    return Narrow(value);
}

std::filesystem::path DataFolderBase() {
    const std::string profile = Environment("USERPROFILE");
    if (profile.empty()) {
        return {};
    }
    return PathFromUtf8(profile) / L"AppData" / L"Roaming" / L"dustLoom";
}

std::string_view ExecutableSuffix() {
    return ".exe";
}

std::filesystem::path TempFolder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path(L"C:\\Windows\\Temp") : path;
}

std::filesystem::path ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD got =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            return {};
        }
        if (got < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), got));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(Widen(text));
}

std::string Utf8(const std::filesystem::path& path) {
    return Narrow(path.native());
}

}  // namespace platform

namespace platform {

void SetEnvironment(std::string_view name, std::string_view value) {
    const std::wstring wideName = Widen(name);
    const std::wstring wideValue = Widen(value);
    SetEnvironmentVariableW(wideName.c_str(), value.empty() ? nullptr : wideValue.c_str());
    // The C runtime keeps its own copy for getenv.
    _wputenv_s(wideName.c_str(), wideValue.c_str());
}

}  // namespace platform
