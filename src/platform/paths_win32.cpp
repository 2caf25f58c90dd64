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

std::filesystem::path SystemPath(const std::filesystem::path& path) {
    // Below this length every call takes the path as it is, folder creation
    // included (its limit is MAX_PATH less room for an 8.3 file name).
    constexpr std::size_t kClassicLimit = MAX_PATH - 12;
    const std::wstring& native = path.native();
    if (native.size() < kClassicLimit || native.starts_with(L"\\\\?\\") ||
        native.starts_with(L"\\\\.\\")) {
        return path;
    }
    // The prefix turns off the system's own cleaning of the path: do it here.
    std::vector<wchar_t> full(native.size() + MAX_PATH);
    DWORD got =
        GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got >= full.size()) {
        full.resize(got);
        got =
            GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (got == 0 || got >= full.size()) {
        return path;
    }
    const std::wstring_view cleaned(full.data(), got);
    if (cleaned.starts_with(L"\\\\")) {
        return std::filesystem::path(L"\\\\?\\UNC\\" + std::wstring(cleaned.substr(2)));
    }
    return std::filesystem::path(L"\\\\?\\" + std::wstring(cleaned));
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
