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

#include "platform/socket_owner.h"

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

// The "Host" of a handshake or preflight must name the launcher's own
// endpoint (127.0.0.1:17580, localhost:17580 or [::1]:17580): a page of
// another site whose name was pointed at 127.0.0.1 (DNS rebinding) sends its
// own name, and gets 403.
std::optional<Refusal> CheckHost(const HeaderLookup& header);

// What the owner of the connecting socket means for a handshake that passed
// `CheckUpgrade`: another user's program is refused whatever its origin; when
// the owner is unknown, only a page of an admitted origin gets through,
// since a program that sends no "Origin" can be told from another user's by
// its owner alone.
struct CallerDecision {
    std::optional<Refusal> refusal;
    std::string note;  // a log line for an admission on the origin alone; else empty
};
CallerDecision CheckCaller(const platform::SocketOwnerAnswer& owner, const HeaderLookup& header);

}  // namespace sockets
