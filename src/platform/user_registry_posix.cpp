// Linux has no registry.
#include "platform/user_registry.h"

namespace platform {
namespace {

// Shared by the read and both deletions, so they fail with the same text.
const char kNone[] = "this system has no registry";

}  // namespace

// Lets a caller tell a missing registry from a failed call.
bool HasUserRegistry() {
    return false;
}

Result<UserRegistryValue> ReadUserRegistryValue(std::string_view, std::string_view) {
    return Result<UserRegistryValue>::Error(kNone);
}

Status DeleteUserRegistryKey(std::string_view) {
    return Status::Error(kNone);
}

Status DeleteUserRegistryValue(std::string_view, std::string_view) {
    return Status::Error(kNone);
}

}  // namespace platform
