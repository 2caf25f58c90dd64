/*
 * Claims the port exclusively through SO_EXCLUSIVEADDRUSE, before bind; Winsock reports failures
 * through WSAGetLastError, not `errno`, and takes the option value as a `char` pointer.
 */
#include <winsock2.h>

#include "platform/listen_socket.h"
#include "platform/text_win32.h"

namespace platform {

Status PrepareListeningSocket(std::uintptr_t nativeSocket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return Status::Error("setsockopt: " +
                             SystemErrorText(static_cast<DWORD>(WSAGetLastError())));
    }
    return {};
}

}  // namespace platform
