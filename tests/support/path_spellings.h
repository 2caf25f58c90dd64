// Other texts that name the same existing folder on this system, beyond
// those every system has (links, ".."): on Windows its short (8.3) name and
// the name with a trailing dot or space, which the system strips.
#pragma once

#include <filesystem>
#include <vector>

namespace testing_support {

std::vector<std::filesystem::path> SystemSpellings(const std::filesystem::path& folder);

}  // namespace testing_support
