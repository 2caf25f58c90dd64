// The stall rule as counted by a back end over its own reads: the window
// starts anew each time it has received its bytes, so a transfer is stalled
// once a whole window passes with fewer.
#include "platform/http_client.h"

namespace platform {

StallWatch::StallWatch(const HttpOptions& options)
    : window_(options.stallTimeout),
      bytes_(options.stallBytes),
      since_(std::chrono::steady_clock::now()) {}

void StallWatch::Received(std::uint64_t bytes) {
    inWindow_ += bytes;
    if (inWindow_ >= bytes_) {
        inWindow_ = 0;
        since_ = std::chrono::steady_clock::now();
    }
}

bool StallWatch::Stalled() {
    return std::chrono::steady_clock::now() - since_ >= window_;
}

std::string StallWatch::Text() const {
    return "fewer than " + std::to_string(bytes_) + " bytes received in " +
           std::to_string(window_.count()) + " ms";
}

}  // namespace platform
