// Drive roots on Linux: one tree, one root.
#include "platform/drives.h"

namespace platform {

Result<std::vector<std::string>> DriveRoots() {
    return std::vector<std::string>{"/"};
}

}  // namespace platform
