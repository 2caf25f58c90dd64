// The page connections: the local HTTP endpoint with its one WebSocket route
// "/ws", the registry of open connections, and the broadcast through which the
// launcher answers every page at once.
//
// Thread-safety: `Send` and `Broadcast` may be called from any thread at any
// time. Broadcasts reach every page in the order in which they took the
// registry lock; each connection has one write in flight and a bounded queue,
// so a page that stops reading never holds up the others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/json.h"
#include "log/log.h"

namespace sockets {

// Lets through at most one unforced broadcast per 100 ms. The test of the
// last pass and its update are one step.
class Throttle {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Throttle(Clock clock = std::chrono::steady_clock::now);
    // True when the caller may send; starts a new window when it is.
    bool Pass();

  private:
    Clock clock_;
    // Guards lastPassed_.
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> lastPassed_;
};

// The process-wide throttle of unforced broadcasts.
Throttle& BroadcastThrottle();

// Whether a message may take the place of an older one still queued for a
// page. The event log answer holds every event the older one held, and
// more: a page that has not yet been sent the older one needs only the newer.
enum class Coalesce {
    never,
    eventLog,  // replaces an event log answer not yet written to the page
};

// Sends already-encoded JSON text to every open page. An event log answer
// (`Coalesce::eventLog`) takes the place of one still queued for a page.
void Broadcast(std::string text, Coalesce coalesce = Coalesce::never);

// Sends `value` to every open page as compact JSON text, encoded once. An
// unforced send within 100 ms of the last unforced one let through is dropped.
// A value that can't be encoded ends the process (fatal log line).
template <class Value>
void Send(const Value& value, bool force,
          std::source_location where = std::source_location::current()) {
    if (!force && !BroadcastThrottle().Pass()) {
        return;
    }
    Result<std::string> text = json::Encode(value);
    if (!text) {
        logging::Fatal(text.error(), where);
    }
    Broadcast(std::move(*text));
}

// Called with each whole data message a page sends, on that page's reading
// task; it must return quickly.
using MessageHandler = std::function<void(std::string message)>;

// The local endpoint's listening sockets on the loopback interfaces, port
// 17580: bound and listening, but not yet served. Connections that arrive
// before `Serve` wait in the system's queue.
struct Endpoint;

// Binds the endpoint; fails when the port is taken (another launcher runs),
// with the text "listen tcp 127.0.0.1:17580: bind: ...".
Result<std::shared_ptr<Endpoint>> Listen();

// Serves a bound endpoint until serving fails; returns that failure.
Status Serve(std::shared_ptr<Endpoint> endpoint, MessageHandler onMessage);

// The TCP port of the local endpoint.
inline constexpr unsigned short kPort = 17580;

// The number of open page connections.
std::size_t ConnectionCount();

}  // namespace sockets
