// Free space by GetDiskFreeSpaceExW: the bytes available to the calling user.
#include <windows.h>

#include "platform/disk_space.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) {
        return Result<std::uint64_t>::Error("GetDiskFreeSpaceExW " + Utf8(existing) + ": " +
                                            SystemErrorText(GetLastError()));
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace platform
