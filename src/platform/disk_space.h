// The free space of the volume that holds a folder, as the current user may
// use it (a quota or the blocks kept for the system count as taken).
// statvfs on Linux, GetDiskFreeSpaceExW on Windows. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace platform {

// Bytes free for the caller on the volume of `path`; a path that does not
// exist yet is measured at its nearest existing parent.
Result<std::uint64_t> FreeSpace(const std::filesystem::path& path);

// The system's part: the free bytes of the volume of `existing`, a path that exists.
Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing);

}  // namespace platform
