// POSIX names a folder by its one name: nothing to add.
#include "support/path_spellings.h"

namespace testing_support {

std::vector<std::filesystem::path> SystemSpellings(const std::filesystem::path&) {
    return {};
}

}  // namespace testing_support
