// The free space of a path's volume, measured where the path exists.
#include "platform/disk_space.h"

namespace platform {

Result<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
    std::filesystem::path existing = path;
    std::error_code ec;
    while (!existing.empty() && !std::filesystem::exists(existing, ec) &&
           existing != existing.parent_path()) {
        existing = existing.parent_path();
    }
    return VolumeFreeSpace(existing.empty() ? std::filesystem::path(".") : existing);
}

}  // namespace platform
