// Which file or folder a path names, as the system knows it: the same
// identity whatever text reaches it (a link, "..", another letter case, a
// Windows short name or a trailing dot). Device and inode on POSIX; volume
// serial number and file index on Windows.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, a final link followed; none when
// nothing is there or it can't be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

}  // namespace platform
