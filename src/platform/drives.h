// The roots of the user's drives, where a folder browser starts. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The drive roots in letter order ("A:\", "C:\", ...) on Windows; the one
// root "/" on Linux.
Result<std::vector<std::string>> DriveRoots();

// The drive roots that a logical-drive mask names: bit 0 is "A:\", bit 25
// "Z:\"; higher bits name no drive.
std::vector<std::string> DriveRootsOfMask(std::uint32_t mask);

}  // namespace platform
