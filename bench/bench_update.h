// The launcher's side of an update benchmark: a data folder of its own and
// the client folder registered in it, as a page would leave them.
#pragma once

#include <cstdint>
#include <filesystem>

namespace bench {

// Points the launcher's data folder below `home`, emptied first.
void UseDataFolder(const std::filesystem::path& home);

// Registers `folder` (made when missing) as the client folder of the chronicle
// "bench" in a data folder with no other; its id.
std::int64_t RegisterFolder(const std::filesystem::path& folder);

}  // namespace bench
