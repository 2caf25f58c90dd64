/*
 * Builds repeatable bytes from a seeded shift-and-xor state: of every 1536 bytes, the first 512
 * take its low byte, the rest letters from a to h.
 */
#include "support/sample_bytes.h"

namespace testing_support {

std::string GameLikeBytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = (i / 512) % 3 == 0 ? static_cast<char>(state) : "abcdefgh"[state & 7];
    }
    return bytes;
}

}  // namespace testing_support
