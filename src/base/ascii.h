// Letter case in protocol and database names: ASCII only, whatever the
// locale, so "ETag" and "etag", "FILE" and "file" are one name.
#pragma once

#include <cctype>
#include <string_view>

namespace base {

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace base
