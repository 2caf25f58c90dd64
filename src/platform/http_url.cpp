// The URL text handed to either HTTP transport.
#include <string_view>

#include "platform/http_client.h"

namespace platform {

std::string UrlForRequest(std::string_view url) {
    static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kUnsafe.find(c) != std::string_view::npos) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace platform
