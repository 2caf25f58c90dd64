// An HTTP(S) client for GET requests: redirects followed, TLS with the
// system's certificates, the system's proxy settings, a connect timeout, the
// stall rule (a transfer that receives fewer than `stallBytes` in any
// `stallTimeout` fails like a read error), a stop asked while it waits, no
// overall time limit, the body handed over as a stream, and
// the rest of a representation asked for with "Range" and "If-Range" (the
// client sends them itself on both back ends; neither resumes on its own).
// libcurl on Linux, WinHTTP on Windows.
//
// Thread-safety: independent requests may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct HttpHead {
    int status = 0;
    // The "Content-Length" of the final response, when it sent one.
    std::optional<std::uint64_t> contentLength;
    // Header values of the final response as sent (empty when absent).
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
    std::string contentEncoding;
    // "Content-Range: bytes <first>-<last>/<complete>" of a partial answer;
    // `completeLength` stays empty for "*".
    std::optional<std::uint64_t> rangeFirst;
    std::optional<std::uint64_t> completeLength;
};

// Asks for the bytes from `from` on ("Range: bytes=<from>-"), only while the
// representation still matches `validator` ("If-Range"; a server whose copy
// changed answers 200 with the whole body). Nothing is added when `from` is
// 0, nor when `validator` is empty or holds control characters.
// With `last`, asks for bytes `from` to `last` ("bytes=<from>-<last>") in any
// case, under "If-Range" only when `validator` is one.
struct HttpRange {
    std::uint64_t from = 0;
    std::string validator;
    std::optional<std::uint64_t> last = {};
};

struct HttpOptions {
    // Sends "Cache-Control: no-cache", so that a cache on the way asks the
    // origin again instead of handing out what it kept (a manifest).
    bool revalidate = false;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // A transfer that receives fewer than `stallBytes` in any `stallTimeout`
    // (from its start on) is stalled: too little is as bad as nothing. Tests
    // shorten the time; below a second it is only as exact as the
    // transport's ticks.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
    std::uint64_t stallBytes = 1024;
    // Asked at every tick of a transfer (at least every few hundred
    // milliseconds while it waits, on both back ends) and before each piece;
    // true ends the request with the text "stopped". Empty: never stops.
    std::function<bool()> stop;
};

// The stall rule over a transfer's arrivals, for a back end that has no such
// rule of its own: `Received` after each read, `Stalled` at every tick.
class StallWatch {
  public:
    explicit StallWatch(const HttpOptions& options);
    void Received(std::uint64_t bytes);
    bool Stalled();
    std::string Text() const;

  private:
    std::chrono::milliseconds window_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point since_;
    std::uint64_t inWindow_ = 0;
};

// Called once with the final response's status and length, before any body;
// returning false ends the request without reading the body (success).
using HeadHandler = std::function<bool(const HttpHead& head)>;
// Called with each piece of the body; returning false aborts the transfer,
// which then fails with the text "aborted".
using BodyHandler = std::function<bool(std::string_view piece)>;

// GET `url`. Fails with the transport's error text (no connection, TLS, a
// read error or stall, a bad URL), and when a body breaks off before or runs
// on past its "Content-Length" (no byte past it is handed over); any HTTP
// status is a success here.
Result<HttpHead> HttpGet(std::string_view url, const HeadHandler& onHead, const BodyHandler& onBody,
                         const HttpOptions& options = {}, const HttpRange& range = {});

// The request headers of `range`, "Name: value" each; empty when none is sent.
std::vector<std::string> RangeHeaders(const HttpRange& range);

// Reads one response header line ("Name: value", CRLF or not) into `head`:
// the length, the validators, "Retry-After", "Content-Range" and
// "Content-Encoding". Other lines are ignored. Both back ends feed every
// header line of the final response.
void ReadHeaderLine(std::string_view line, HttpHead& head);

// The request headers every request carries, "Name: value" each: no content
// encoding is asked for ("Accept-Encoding: identity"; the body is taken as
// the bytes it is), and with `revalidate` "Cache-Control: no-cache".
std::vector<std::string> CommonHeaders(const HttpOptions& options);

// True when the answer's body comes in a content encoding (a
// "Content-Encoding" other than "identity"): not the bytes published.
bool HasContentEncoding(const HttpHead& head);

// `url` as sent on the wire: bytes that a URL cannot carry literally (space,
// controls, non-ASCII, and " < > \ ^ ` { | }) percent-encoded; "%", "?" and
// "#" keep their meaning.
std::string UrlForRequest(std::string_view url);

// A relative path as the path text of a URL: every "/"-separated segment
// percent-encoded byte by byte (RFC 3986), only the unreserved characters
// (letters, digits, "-", ".", "_", "~") left as they are; "/" stays the
// separator. So "#", "?", "%", "+", spaces and non-ASCII names reach the
// server as the names they are.
std::string EncodeUrlPath(std::string_view path);

}  // namespace platform
