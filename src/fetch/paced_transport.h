// A transport that takes every piece of every body from a speed limit's
// bucket once the inner transport has handed it on, so that all the fetches
// given it share one rate, whichever host each one asks. A wait in the bucket
// ends with the request's stop (and ends the request). A piece that completes
// a body whose length was announced is not waited for: the fetch it ends is
// done, not stopped.
//
// Thread-safety: as the inner transport; the bucket and `counted` are shared
// by every request at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "fetch/fetch.h"
#include "fetch/rate_limit.h"

namespace fetch {

class PacedTransport : public Transport {
  public:
    // `counted` (may be empty) is told the size of every piece that arrived.
    PacedTransport(std::shared_ptr<Transport> inner, RateLimit& limit,
                   std::function<void(std::size_t bytes)> counted);

    Result<platform::HttpHead> Get(std::string_view url, const platform::HeadHandler& onHead,
                                   const platform::BodyHandler& onBody,
                                   const platform::HttpOptions& http,
                                   const platform::HttpRange& range) override;
    void Ended(std::string_view url, Outcome outcome) override;

  private:
    const std::shared_ptr<Transport> inner_;
    RateLimit& limit_;
    const std::function<void(std::size_t)> counted_;
};

}  // namespace fetch
