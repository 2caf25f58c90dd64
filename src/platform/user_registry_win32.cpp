/*
 * Opens, reads and deletes values under HKEY_CURRENT_USER, turning Windows error codes into error
 * texts. Reading a value and deleting one go through OpenKey with just the access right they need,
 * and close the key before looking at the outcome. Deleting a whole key works from the root by
 * path and opens no handle here.
 */
#include <windows.h>

#include "platform/text_win32.h"
#include "platform/user_registry.h"

namespace platform {
namespace {

// On success the caller owns the handle and must close it with RegCloseKey.
Result<HKEY> OpenKey(std::string_view key, REGSAM access) {
    HKEY handle = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, Widen(key).c_str(), 0, access, &handle);
    if (opened != ERROR_SUCCESS) {
        return Result<HKEY>::Error(SystemErrorText(static_cast<DWORD>(opened)));
    }
    return handle;
}

}  // namespace

bool HasUserRegistry() {
    return true;
}

Result<UserRegistryValue> ReadUserRegistryValue(std::string_view key, std::string_view name) {
    auto handle = OpenKey(key, KEY_QUERY_VALUE);
    if (!handle) {
        return handle.status();
    }
    const std::wstring wideName = Widen(name);
    UserRegistryValue value;
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer given, this call reports only the type and the size in bytes.
    LSTATUS read = RegQueryValueExW(*handle, wideName.c_str(), nullptr, &type, nullptr, &size);
    if (read == ERROR_SUCCESS) {
        value.bytes.resize(size);
        // A value that has grown since the size query fails here with ERROR_MORE_DATA, and the
        // read returns an error.
        read = RegQueryValueExW(*handle, wideName.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(value.bytes.data()), &size);
        // The value may have shrunk between the calls; size now holds the bytes actually stored.
        value.bytes.resize(size);
        value.type = type;
    }
    RegCloseKey(*handle);
    if (read != ERROR_SUCCESS) {
        return Result<UserRegistryValue>::Error(SystemErrorText(static_cast<DWORD>(read)));
    }
    return value;
}

Status DeleteUserRegistryKey(std::string_view key) {
    const LSTATUS deleted = RegDeleteTreeW(HKEY_CURRENT_USER, Widen(key).c_str());
    if (deleted != ERROR_SUCCESS) {
        return Status::Error(SystemErrorText(static_cast<DWORD>(deleted)));
    }
    return {};
}

Status DeleteUserRegistryValue(std::string_view key, std::string_view name) {
    auto handle = OpenKey(key, KEY_SET_VALUE);
    if (!handle) {
        return handle.status();
    }
    const LSTATUS deleted = RegDeleteValueW(*handle, Widen(name).c_str());
    RegCloseKey(*handle);
    if (deleted != ERROR_SUCCESS) {
        return Status::Error(SystemErrorText(static_cast<DWORD>(deleted)));
    }
    return {};
}

}  // namespace platform
