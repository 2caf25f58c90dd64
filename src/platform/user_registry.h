// Reading and removing values under HKEY_CURRENT_USER, as stored (type and raw
// bytes). On a system without a registry every call fails. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

bool HasUserRegistry();

struct UserRegistryValue {
    std::uint32_t type = 0;  // REG_SZ is 1
    std::string bytes;       // exactly as stored, terminating zeros included
};

// `key` below HKEY_CURRENT_USER, "\"-separated; an empty `name` reads the
// key's default value.
Result<UserRegistryValue> ReadUserRegistryValue(std::string_view key, std::string_view name);
// Removes the key with everything below it.
Status DeleteUserRegistryKey(std::string_view key);
Status DeleteUserRegistryValue(std::string_view key, std::string_view name);

}  // namespace platform
