// One end of an Asio TCP connection in the form the platform's socket owner
// lookup takes.
#pragma once

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_owner.h"

namespace sockets {

inline platform::TcpEnd EndOf(const boost::asio::ip::tcp::endpoint& endpoint) {
    platform::TcpEnd end;
    end.port = endpoint.port();
    end.v6 = endpoint.address().is_v6();
    if (end.v6) {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    } else {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

}  // namespace sockets
