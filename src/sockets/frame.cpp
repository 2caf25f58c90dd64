/*
 * Puts a header before the payload using the shortest length form that fits: one byte up to 125,
 * two extra bytes up to 65535, eight extra bytes beyond that.
 */
#include "sockets/frame.h"

#include <cstdint>

namespace sockets {

std::string TextFrame(std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame += static_cast<char>(0x81);  // FIN, text
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(126);
        // High byte first: a size of 300 goes out as 126, 1, 44.
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    frame += payload;
    return frame;
}

}  // namespace sockets
