/*
 * Builds an error reply around the text and sends it through `sockets`.
 */
#include "notice/notice.h"

#include "sockets/sockets.h"

namespace notice {

void SendError(std::string_view text) {
    sockets::Send(ErrorReply{"error", std::string(text)}, true);
}

}  // namespace notice
