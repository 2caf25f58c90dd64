// Cross-origin headers and upgrade validation.
#include "sockets/handshake.h"

#include <algorithm>
#include <cctype>

#include "build_settings.h"
#include "log/log.h"

namespace sockets {
namespace {

// Judges a request by its method, its headers and the owner of its socket, and builds the
// cross-origin headers to answer with. Each check reads headers through the caller's lookup, where
// an absent header is an empty string, and yields a refusal or none. Header lists are split and
// trimmed before their parts are compared without regard to case. localHeaders and CheckCaller
// don't test the origin against the allowed list, so CheckUpgrade has to pass first. No state is
// kept between calls.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// True when the comma-separated list holds `token` (letter case ignored).
bool HasToken(std::string_view list, std::string_view token) {
    // For "keep-alive, Upgrade" the first pass compares "keep-alive" and drops 11 characters; the
    // second finds no comma, so substr takes all of " Upgrade", which matches "upgrade" once
    // trimmed.
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (EqualIgnoringCase(Trim(list.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A request without an Origin passes here; CheckCaller later refuses it if the socket's owner is
// unknown too.
bool OriginAdmitted(const HeaderLookup& header) {
    const std::string origin = header("Origin");
    return origin.empty() || IsAllowedOrigin(origin);
}

// Echoes the request's own origin, since Access-Control-Allow-Origin can name just one, not a
// list.
std::string AllowOriginValue(const HeaderLookup& header) {
    const std::string origin = header("Origin");
    return origin.empty() ? "*" : origin;
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes.
bool IsValidKey(std::string_view key) {
    key = Trim(key);
    // 16 bytes are 128 bits: 21 characters of 6 bits, one more for the last 2, then "==", so 24 in
    // all. The size is tested first because substr(22) throws on a text shorter than 22.
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

}  // namespace

bool IsAllowedOrigin(std::string_view origin) {
    std::string_view list = build::allowedOrigins;
    while (!list.empty()) {
        const auto semicolon = list.find(';');
        const std::string_view entry = Trim(list.substr(0, semicolon));
        // Skipping empty entries keeps a stray ";" in the list from matching an empty origin.
        if (!entry.empty() && EqualIgnoringCase(entry, origin)) {
            return true;
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(semicolon + 1);
    }
    return !build::testOrigin.empty() && EqualIgnoringCase(build::testOrigin, origin);
}

Headers allowLocalSite(const HeaderLookup& header) {
    Headers headers;
    if (OriginAdmitted(header)) {
        headers = {{"Access-Control-Allow-Origin", AllowOriginValue(header)},
                   {"Access-Control-Allow-Private-Network", "true"},
                   {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                   {"Access-Control-Allow-Headers", "*"}};
    }
    // Added even when the origin is not admitted, so a cache doesn't reuse that answer, which
    // lacks the other headers, for an admitted origin.
    headers.emplace_back("Vary", "Origin");
    return headers;
}

Headers localHeaders(const HeaderLookup& header) {
    return {{"Access-Control-Allow-Origin", AllowOriginValue(header)},
            {"Access-Control-Allow-Private-Network", "true"},
            {"Vary", "Origin"}};
}

// The first failed check decides the answer: a POST without the "upgrade" token gets 400, not 405.
std::optional<Refusal> CheckUpgrade(std::string_view method, const HeaderLookup& header) {
    const std::string notWebSocket = "websocket: the client is not using the websocket protocol: ";
    if (!HasToken(header("Connection"), "upgrade")) {
        return Refusal{400, "Bad Request",
                       notWebSocket + "'upgrade' token not found in 'Connection' header"};
    }
    if (!HasToken(header("Upgrade"), "websocket")) {
        return Refusal{400, "Bad Request",
                       notWebSocket + "'websocket' token not found in 'Upgrade' header"};
    }
    if (method != "GET") {
        return Refusal{405, "Method Not Allowed", notWebSocket + "request method is not GET"};
    }
    if (!HasToken(header("Sec-WebSocket-Version"), "13")) {
        return Refusal{
            400, "Bad Request",
            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
    }
    if (!OriginAdmitted(header)) {
        return Refusal{403, "Forbidden",
                       "websocket: request origin not allowed: " + header("Origin")};
    }
    if (!IsValidKey(header("Sec-WebSocket-Key"))) {
        return Refusal{
            400, "Bad Request",
            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
            "encoded value of 16-byte length"};
    }
    return std::nullopt;
}

std::optional<Refusal> CheckHost(const HeaderLookup& header) {
    const std::string host = header("Host");
    // The port is part of the comparison, so a bare "localhost" is refused, as is a missing Host.
    for (const std::string_view own : {"127.0.0.1:17580", "localhost:17580", "[::1]:17580"}) {
        if (EqualIgnoringCase(host, own)) {
            return std::nullopt;
        }
    }
    return Refusal{403, "Forbidden", "request host not allowed: " + logging::Quote(host)};
}

// Only the presence of an Origin is tested here; that it is an admitted one rests on CheckUpgrade
// having passed.
CallerDecision CheckCaller(const platform::SocketOwnerAnswer& owner, const HeaderLookup& header) {
    using platform::SocketOwner;
    const bool hasOrigin = !header("Origin").empty();
    switch (owner.owner) {
        case SocketOwner::thisUser:
            return {};
        case SocketOwner::otherUser:
            return {Refusal{403, "Forbidden",
                            "websocket: the connection comes from another user of this machine"},
                    {}};
        case SocketOwner::unknown:
            break;
    }
    if (!hasOrigin) {
        return {Refusal{403, "Forbidden",
                        "websocket: the connection's user is unknown (" + owner.why +
                            "): refused, it sends no Origin"},
                {}};
    }
    // The one admission that carries a note, which the caller logs.
    return {std::nullopt, "the connection's user is unknown (" + owner.why +
                              "): admitted for its Origin " + logging::Quote(header("Origin"))};
}

}  // namespace sockets
