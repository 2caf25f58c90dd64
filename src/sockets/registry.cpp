// The connection registry and the broadcast.
#include "sockets/registry.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <vector>

#include "log/log.h"
#include "sockets/frame.h"
#include "sockets/sockets.h"

namespace sockets {

// Keeps the open connections in a map under random keys, with one mutex over the map and the count
// of held places. A page's place is first held by Reserve, then turned into an entry by Add or
// given back by Release. Broadcast offers one shared frame to each entry and drops those that
// refuse it. Connections are closed with the lock held, which relies on Close returning at once.
bool Registry::Reserve() {
    std::lock_guard guard(lock_);
    // With 250 open and 6 held the sum is 256, so the next page is refused.
    if (connections_.size() + reserved_ >= kMaxConnections) {
        return false;
    }
    ++reserved_;
    return true;
}

void Registry::Release() {
    std::lock_guard guard(lock_);
    // Must pair with a successful Reserve: the count is unsigned and would wrap below zero.
    --reserved_;
}

std::string Registry::Add(std::shared_ptr<Connection> connection, bool reserved) {
    // One generator per thread, so keys can be made before the lock is taken.
    thread_local boost::uuids::random_generator generator;
    std::string key = boost::uuids::to_string(generator());
    std::lock_guard guard(lock_);
    if (reserved) {
        // Done under the same lock as the insertion, so the sum that Reserve checks never counts
        // this page twice.
        --reserved_;
    }
    connections_.emplace(key, std::move(connection));
    return key;
}

void Registry::Die(const Connection* connection) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->second.get() == connection) {
            // Closed before the erase, which may drop the last reference to it.
            it->second->Close();
            connections_.erase(it);
            return;
        }
    }
}

void Registry::Remove(const Connection* connection) {
    std::lock_guard guard(lock_);
    Die(connection);
}

void Registry::WriteFailed(const Connection* connection, std::string_view error) {
    std::string key;
    {
        std::lock_guard guard(lock_);
        for (const auto& [registered, entry] : connections_) {
            if (entry.get() == connection) {
                // Copied, since Die erases the entry that owns the key.
                key = registered;
                break;
            }
        }
        if (key.empty()) {
            return;
        }
        Die(connection);
    }
    // Logged once the registry is free again.
    logging::Linef("%s: %v", key, error);
}

void Registry::Broadcast(std::string text, Coalesce coalesce) {
    // One frame shared by every connection's queue.
    const auto shared = std::make_shared<const std::string>(TextFrame(text));
    std::vector<std::string> dropped;
    {
        // Held for the whole walk, so concurrent broadcasts reach every queue in the same order.
        std::lock_guard guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const bool queued = coalesce == Coalesce::never
                                    ? it->second->Enqueue(shared)
                                    : it->second->EnqueueInPlaceOf(shared, coalesce);
            if (queued) {
                ++it;
                continue;
            }
            dropped.push_back(it->first);
            it->second->Close();
            // erase returns the next entry, so this path must not advance the iterator again.
            it = connections_.erase(it);
        }
    }
    for (const std::string& key : dropped) {
        logging::Linef("%s: %v", key, "the page does not take its messages (send queue full)");
    }
}

std::size_t Registry::size() {
    std::lock_guard guard(lock_);
    return connections_.size();
}

Registry& Connections() {
    static Registry registry;
    return registry;
}

void Broadcast(std::string text, Coalesce coalesce) {
    Connections().Broadcast(std::move(text), coalesce);
}

std::size_t ConnectionCount() {
    return Connections().size();
}

}  // namespace sockets
