// An HTTP(S) client for GET requests: redirects followed, TLS with the
// system's certificates, the system's proxy settings, a connect timeout and a
// stall timeout (a transfer that receives nothing for `stallTimeout` fails like
// a read error), no overall time limit, the body handed over as a stream, and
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
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Tests shorten it; below a second it is only as exact as the transport's
    // progress ticks.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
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
// the length, the validators, "Retry-After" and "Content-Range". Other lines
// are ignored. Both back ends feed every header line of the final response.
void ReadHeaderLine(std::string_view line, HttpHead& head);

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
