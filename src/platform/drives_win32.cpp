// Drive roots on Windows: the logical-drive mask.
#include <windows.h>

#include "platform/drives.h"
#include "platform/text_win32.h"

namespace platform {

Result<std::vector<std::string>> DriveRoots() {
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) {
        return Result<std::vector<std::string>>::Error(SystemErrorText(GetLastError()));
    }
    return DriveRootsOfMask(mask);
}

}  // namespace platform
