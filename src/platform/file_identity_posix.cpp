// File identity from stat(2).
#include <sys/stat.h>

#include "platform/file_identity.h"

namespace platform {

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // Inode numbers repeat from one file system to the next, so the device goes in too: two paths
    // match only when both agree.
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace platform
