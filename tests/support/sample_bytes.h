// Bytes like game data for the tests of pieces and delta updates: random
// stretches between runs of a small alphabet, so they compress, and no region
// is like another; another seed makes other bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

std::string GameLikeBytes(std::size_t size, std::uint64_t seed = 7);

}  // namespace testing_support
