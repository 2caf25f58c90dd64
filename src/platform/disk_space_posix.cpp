// Free space by statvfs: the blocks available to an unprivileged user.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_space.h"
#include "platform/paths.h"

namespace platform {

Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing) {
    struct statvfs volume {};
    if (statvfs(existing.c_str(), &volume) != 0) {
        return Result<std::uint64_t>::Error("statvfs " + Utf8(existing) + ": " +
                                            std::strerror(errno));
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace platform
