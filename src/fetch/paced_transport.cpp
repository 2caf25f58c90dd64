// Every body's pieces through the speed limit.
#include "fetch/paced_transport.h"

#include <optional>

namespace fetch {

PacedTransport::PacedTransport(std::shared_ptr<Transport> inner, RateLimit& limit,
                               std::function<void(std::size_t bytes)> counted)
    : inner_(std::move(inner)), limit_(limit), counted_(std::move(counted)) {}

Result<platform::HttpHead> PacedTransport::Get(std::string_view url,
                                               const platform::HeadHandler& onHead,
                                               const platform::BodyHandler& onBody,
                                               const platform::HttpOptions& http,
                                               const platform::HttpRange& range) {
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    const platform::HeadHandler head = [&](const platform::HttpHead& answer) {
        length = answer.contentLength;
        return onHead(answer);
    };
    const platform::BodyHandler body = [&](std::string_view piece) {
        if (!onBody(piece)) {
            return false;
        }
        received += piece.size();
        if (counted_) {
            counted_(piece.size());
        }
        // Waiting after the piece is taken, before the next is read, slows
        // the connection itself: the server's sending waits on the reading.
        if (length && received >= *length) {
            return true;
        }
        return limit_.Take(piece.size(), http.stop);
    };
    return inner_->Get(url, head, body, http, range);
}

void PacedTransport::Ended(std::string_view url, Outcome outcome) {
    inner_->Ended(url, outcome);
}

}  // namespace fetch
