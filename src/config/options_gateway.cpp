// The release gateway's address as taken from a URL. Boost.URL's compiled
// part lives in this one file.
#include <boost/url/src.hpp>

#include <cctype>

#include "config/options_internal.h"

namespace config::detail {

namespace {

std::string_view TrimSpace(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::string> GatewayAddressOf(std::string_view text) {
    const auto parsed = boost::urls::parse_uri_reference(TrimSpace(text));
    if (!parsed) {
        return std::nullopt;
    }
    // "host:8080" reads as the scheme "host" with no authority, and is refused here.
    if (!parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return std::nullopt;
    }
    // After an authority the path is empty or starts with "/"; the parser
    // lets "host:port" with a port that isn't a number slip through as a path.
    if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/') {
        return std::nullopt;
    }
    std::string address;
    for (const char c : parsed->scheme()) {
        address += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    address += "://";
    address += std::string_view(parsed->encoded_host_and_port());
    return address;
}

}  // namespace config::detail
