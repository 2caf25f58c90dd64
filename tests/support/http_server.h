// A real HTTP/1.1 server for tests, on 127.0.0.1 with a port the system picks.
// It serves the files below a root folder (streamed from disk, so large files
// cost no memory) and routes the tests add for exact paths; a route's answer
// can misbehave on purpose: any status, a redirect, no "Content-Length", a
// wrong one, a body cut short, a pause in the middle, a slow trickle, a range
// honoured or ignored. Every request is counted by path and its target kept
// as sent; the body bytes sent are counted too. A delay before every answer
// stands for the round trip to a distant server.
//
// One thread accepts, one thread serves each connection (keep-alive is
// honoured while answers carry a length). The destructor wakes every pause,
// closes every connection and joins all threads.
//
// Thread-safety: `Route`, the counters and `Requests` may be called from any
// thread while the server runs; route handlers run on connection threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent, with any query
    std::string path;    // the target up to "?", percent-decoded
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view lowerCaseName) const;
};

struct HttpResponse {
    int status = 200;
    // Extra header lines ("Location", "Content-Type", ...).
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: `body`, or the content of `file` when that is set.
    std::string body;
    std::filesystem::path file;
    // Without "Content-Length" the body ends where the server closes the connection.
    bool sendContentLength = true;
    // Announce this length instead of the body's own; the whole body is sent
    // all the same, and the connection closes after it.
    std::optional<std::uint64_t> announcedLength;
    // Close the connection after this many body bytes (the length header, if
    // sent, still announces the whole body).
    std::optional<std::uint64_t> cutAfter;
    // After this many body bytes, send nothing for `pauseFor` (or until the
    // server is destroyed), then go on.
    std::optional<std::uint64_t> pauseAfter;
    std::chrono::milliseconds pauseFor{0};
    // Send the body in pieces of `pieceSize` bytes with `pieceDelay` between them.
    std::size_t pieceSize = 64 * 1024;
    std::chrono::milliseconds pieceDelay{0};

    // Ranges: with `honour`, "Range: bytes=<n>-" is answered 206 with the
    // rest from byte n, "bytes=<n>-<m>" with bytes n to m (416 past the end;
    // several ranges are answered whole, 200) unless an "If-Range" names another
    // validator than `etag` (then 200, whole). Files served from the root
    // honour ranges with an ETag of their size and time.
    enum class Ranges { ignore, honour };
    Ranges ranges = Ranges::ignore;
    // Sent as "ETag" when not empty.
    std::string etag;
    // Where the body starts and ends in `body` or `file`; set by the server
    // for a range.
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> end;

    static HttpResponse Text(int status, std::string body);
    static HttpResponse Redirect(std::string location, int status = 302);
};

class HttpServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Serves files below `root` (nothing when empty); paths that climb out of
    // it, folders and missing files answer 404.
    explicit HttpServer(std::filesystem::path root = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:<port>" followed by `path` (which should start with "/").
    std::string url(std::string_view path = "/") const;

    // Answers requests for exactly `path` (decoded, without query) with
    // `handler`, ahead of the files; a later route for the same path replaces it.
    void Route(std::string path, Handler handler);

    // How many requests asked for `path`; all requests so far.
    std::size_t RequestCount(std::string_view path) const;
    std::size_t TotalRequests() const;
    // The decoded paths of all requests so far, in arrival order.
    std::vector<std::string> Requests() const;
    // The same requests' targets as sent, undecoded.
    std::vector<std::string> Targets() const;
    // The number of connections accepted so far.
    std::size_t ConnectionCount() const;
    // The body bytes sent so far, to every request, or for `path` (decoded).
    std::uint64_t BytesServed() const;
    std::uint64_t BytesServed(std::string_view path) const;
    // The value of `header` (lower case) in each request so far, "" where absent.
    std::vector<std::string> HeaderValues(std::string_view lowerCaseName) const;

    // Every answer from now on waits `delay` before its first byte, as one
    // from a server a round trip away would (0: none).
    void SetRequestDelay(std::chrono::milliseconds delay);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testing_support
