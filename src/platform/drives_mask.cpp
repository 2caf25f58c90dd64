// Drive roots from a logical-drive mask; the same on every system, so the
// mapping can be checked anywhere.
#include "platform/drives.h"

namespace platform {

std::vector<std::string> DriveRootsOfMask(std::uint32_t mask) {
    std::vector<std::string> roots;
    for (int bit = 0; bit < 26; ++bit) {
        if (mask & (std::uint32_t{1} << bit)) {
            roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
        }
    }
    return roots;
}

}  // namespace platform
