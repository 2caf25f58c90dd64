/*
 * Sets SO_REUSEADDR on the socket; it has to happen before bind, which is when the system looks at
 * the option.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/listen_socket.h"

namespace platform {

Status PrepareListeningSocket(std::uintptr_t nativeSocket) {
    const int on = 1;
    if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) !=
        0) {
        return Status::Error(std::string("setsockopt: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace platform
