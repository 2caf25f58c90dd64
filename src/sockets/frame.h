// The wire form of one unmasked, unfragmented WebSocket text message, as a
// server sends it (RFC 6455 section 5.2). Built once per broadcast and shared
// by every page.
#pragma once

#include <string>
#include <string_view>

namespace sockets {

std::string TextFrame(std::string_view payload);

}  // namespace sockets
