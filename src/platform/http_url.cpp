// The URL text handed to either HTTP transport.
#include <string_view>

#include "platform/http_client.h"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char byte) {
    out += '%';
    // High half first: 0x20 becomes "%20".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string UrlForRequest(std::string_view url) {
    // '%' is not in this set, so escapes already in the URL survive: "a b%20c" becomes
    // "a%20b%20c". '?', '#' and '/' keep their meaning too.
    static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
    std::string encoded;
    encoded.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kUnsafe.find(c) != std::string_view::npos) {
            AppendEscaped(encoded, byte);
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// Takes a raw path, not an escaped one: '%' is itself escaped, so "50%" becomes "50%25" and a
// second pass would escape it again. '?' and '#' are escaped as well; '/' stays as the separator.
std::string EncodeUrlPath(std::string_view path) {
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        if (c == '/' || IsUnreserved(c)) {
            encoded += c;
        } else {
            AppendEscaped(encoded, static_cast<unsigned char>(c));
        }
    }
    return encoded;
}

}  // namespace platform
