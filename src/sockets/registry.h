// The registry of open page connections and the fan-out of one broadcast.
// Knows connections only through `Connection`, so it is independent of the
// WebSocket layer.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sockets/sockets.h"

namespace sockets {

// An open page connection as the registry sees it. Both calls return at
// once: the connection does its writing and closing on its own strand.
class Connection {
  public:
    virtual ~Connection() = default;
    // Queues one message's whole frame; false when the connection's queue is full.
    virtual bool Enqueue(std::shared_ptr<const std::string> frame) = 0;
    // As `Enqueue`, and a frame of the same kind still queued is taken out
    // first. A connection that keeps no queue of its own queues it plainly.
    virtual bool EnqueueInPlaceOf(std::shared_ptr<const std::string> frame, Coalesce) {
        return Enqueue(std::move(frame));
    }
    virtual void Close() = 0;
};

// At most this many pages are connected at once.
inline constexpr std::size_t kMaxConnections = 256;

class Registry {
  public:
    // Holds a place for a page whose handshake is about to be answered; false
    // when kMaxConnections are open or held already.
    bool Reserve();
    // Gives back a place held for a page that never got registered.
    void Release();
    // Stores the connection under a new random key; returns the key.
    // `reserved`: it takes a place held by `Reserve`.
    std::string Add(std::shared_ptr<Connection> connection, bool reserved = false);
    // Removes and closes the connection if it is still registered.
    void Remove(const Connection* connection);
    // A queued write failed: logs "key: error" and removes the connection,
    // if it is still registered.
    void WriteFailed(const Connection* connection, std::string_view error);
    // Queues `text` on every connection, in the order the lock is taken.
    void Broadcast(std::string text, Coalesce coalesce = Coalesce::never);
    std::size_t size();

  private:
    // Caller holds lock_.
    void Die(const Connection* connection);

    // Guards connections_ and reserved_: every add, removal and broadcast walk.
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::size_t reserved_ = 0;
};

// The process-wide registry.
Registry& Connections();

}  // namespace sockets
