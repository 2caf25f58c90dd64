// The connection registry and the broadcast.
#include "sockets/registry.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "main/log.h"
#include "sockets/frame.h"
#include "sockets/sockets.h"

namespace sockets {

std::string Registry::Add(std::shared_ptr<Connection> connection) {
    thread_local boost::uuids::random_generator generator;
    std::string key = boost::uuids::to_string(generator());
    std::lock_guard guard(lock_);
    connections_.emplace(key, std::move(connection));
    return key;
}

void Registry::Die(const Connection* connection) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->second.get() == connection) {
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
    std::lock_guard guard(lock_);
    for (const auto& [key, registered] : connections_) {
        if (registered.get() == connection) {
            logging::Linef("%s: %v", key, error);
            Die(connection);
            return;
        }
    }
}

void Registry::Broadcast(std::string text) {
    // One frame shared by every connection's queue.
    const auto shared = std::make_shared<const std::string>(TextFrame(text));
    std::lock_guard guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->Enqueue(shared)) {
            ++it;
            continue;
        }
        logging::Linef("%s: %v", it->first,
                       "the page does not take its messages (send queue full)");
        it->second->Close();
        it = connections_.erase(it);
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

void Broadcast(std::string text) {
    Connections().Broadcast(std::move(text));
}

std::size_t ConnectionCount() {
    return Connections().size();
}

}  // namespace sockets
