// The free space of a path's volume, measured where the path exists.
#include "platform/disk_space.h"
#include "platform/files.h"

namespace platform {

Result<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
    std::filesystem::path existing = path;
    while (!existing.empty() && existing != existing.parent_path()) {
        if (const Result<PathState> state = Examine(existing); state && state->exists) {
            break;
        }
        existing = existing.parent_path();
    }
    return VolumeFreeSpace(existing.empty() ? std::filesystem::path(".") : existing);
}

}  // namespace platform
