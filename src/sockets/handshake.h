// What the "/ws" route answers before any WebSocket traffic: the cross-origin
// headers, the origin check and the validation of an upgrade request. Pure
// functions over the request's method and headers, so they are testable
// without a network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sockets {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The value of a request header (all values joined by ", "); empty when absent.
using HeaderLookup = std::function<std::string(std::string_view name)>;

// True for an origin the launcher's pages come from (the build's
// allowedOrigins, plus a test build's extra origin). Compared without regard
// to letter case, as scheme and host are.
bool IsAllowedOrigin(std::string_view origin);

// The headers set on every response of "/ws": the four Access-Control
// headers for a request with no (or an empty) Origin or an admitted one, and
// "Vary: Origin" always.
Headers allowLocalSite(const HeaderLookup& header);

// The extra headers of the "101 Switching Protocols" answer.
Headers localHeaders(const HeaderLookup& header);

struct Refusal {
    int status;          // 400, 403 or 405
    std::string reason;  // the status text, also the body
    std::string error;   // what went wrong, for the log
};

// Checks an upgrade request as RFC 6455 asks, and the origin; none when the
// handshake may go ahead.
std::optional<Refusal> CheckUpgrade(std::string_view method, const HeaderLookup& header);

}  // namespace sockets
