// The test HTTP server: blocking Asio sockets, Beast only to parse requests;
// answers are written by hand so they can break the rules on purpose.
#include "support/http_server.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/paths.h"

namespace testing_support {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Runs a loopback HTTP server in which one thread accepts connections and another serves each of
// them until it closes. A request is read in `Serve`, recorded and matched to a route or a file in
// `Answer`, narrowed by `WithRange`, and written piece by piece in `Send`. All threads share one
// `State`, whose mutex covers the routes, the records and the stop flag. Long waits go through
// `Sleep` or a connection's own I/O context, so that the destructor can end them before it joins
// the threads.
std::string ReasonPhrase(int status) {
    static const std::map<int, std::string> phrases = {{200, "OK"},
                                                       {204, "No Content"},
                                                       {301, "Moved Permanently"},
                                                       {302, "Found"},
                                                       {303, "See Other"},
                                                       {307, "Temporary Redirect"},
                                                       {308, "Permanent Redirect"},
                                                       {400, "Bad Request"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {206, "Partial Content"},
                                                       {416, "Range Not Satisfiable"},
                                                       {500, "Internal Server Error"},
                                                       {503, "Service Unavailable"}};
    const auto found = phrases.find(status);
    // A status outside the table still gets a non-empty phrase, so a route can answer with any
    // number.
    return found == phrases.end() ? "Status" : found->second;
}

// The digit's value, or -1 for any other character, so that a bad digit differs from '0': 'b'
// gives 98 - 97 + 10 = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string DecodedPath(std::string_view target) {
    // The query is cut off before decoding, so an escaped "?" (%3F) stays part of the path.
    // Without a "?", `find` gives npos and the whole target is kept.
    target = target.substr(0, target.find('?'));
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Only a "%" with two hex digits after it is decoded: "%20" gives 2 * 16 + 0 = 32, a
        // space. A truncated or malformed escape such as "%2" or "%zz" is copied as it stands.
        if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
            HexValue(target[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
            // Skips the two digits; the loop's own step then passes the "%".
            i += 2;
        } else {
            decoded += target[i];
        }
    }
    return decoded;
}

// The file below `root` that `path` names, or empty when it climbs out or is no file.
std::filesystem::path FileBelow(const std::filesystem::path& root, std::string_view path) {
    if (root.empty()) {
        return {};
    }
    std::filesystem::path relative;
    std::size_t start = 0;
    // `<=` lets a last, empty element through, and `start` never exceeds the size when `substr` is
    // called. "/a/b" is split into "", "a" and "b"; "/a/" into "", "a" and "".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view element = path.substr(start, end - start);
        // The path is decoded by now, so an escaped ".." or "/" is caught here too. Backslash and
        // colon are refused because Windows reads them as a separator and as a drive or stream
        // mark.
        if (element == ".." || element.find('\\') != std::string_view::npos ||
            element.find(':') != std::string_view::npos) {
            return {};
        }
        // Dropping empty elements also drops the leading "/", which keeps `relative` relative:
        // joining an absolute path to `root` would replace `root`.
        if (!element.empty() && element != ".") {
            relative /= platform::PathFromUtf8(element);
        }
        start = end + 1;
    }
    std::error_code ec;
    const std::filesystem::path file = root / relative;
    // An empty `relative` names the root folder itself. The overload with an error code returns
    // false for a missing file instead of throwing.
    if (relative.empty() || !std::filesystem::is_regular_file(file, ec)) {
        return {};
    }
    return file;
}

// A 200 answer turned into the 206 (or 416) a range asks for, where the
// answer honours ranges.
HttpResponse WithRange(const HttpRequest& request, HttpResponse response) {
    // Added before the range checks, so whole and partial answers both carry it. The 416 below is
    // a new response and has no ETag.
    if (!response.etag.empty()) {
        response.headers.emplace_back("ETag", response.etag);
    }
    const std::string range = request.header("range");
    if (response.status != 200 || response.ranges != HttpResponse::Ranges::honour ||
        !range.starts_with("bytes=") || range.find(',') != std::string::npos) {
        return response;
    }
    const std::string ifRange = request.header("if-range");
    // The validator must equal the ETag exactly, quotes included. Anything else, a date for
    // example, gets the whole answer.
    if (!ifRange.empty() && ifRange != response.etag) {
        return response;
    }
    // The length of the whole content, on which the range checks and "Content-Range" are based;
    // `file` takes precedence over `body`, as it does in `Send`.
    std::uint64_t length = response.body.size();
    if (!response.file.empty()) {
        std::error_code ec;
        length = std::filesystem::file_size(response.file, ec);
    }
    // "bytes=<first>-" or "bytes=<first>-<last>"; a single range only.
    const std::string_view spec = std::string_view(range).substr(6);
    const std::size_t dash = spec.find('-');
    std::uint64_t from = 0;
    // The default for an open range such as "bytes=4-" is the last byte. The test for zero keeps
    // the unsigned subtraction from wrapping.
    std::uint64_t last = length == 0 ? 0 : length - 1;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view end = dash == std::string_view::npos ? "" : spec.substr(dash + 1);
    // Each number must be used up to its last character, so "4x-" is ignored and answered whole.
    // So is a suffix range such as "bytes=-5", whose first number is empty.
    if (dash == std::string_view::npos || first.empty() ||
        std::from_chars(first.data(), first.data() + first.size(), from).ptr !=
            first.data() + first.size() ||
        (!end.empty() && std::from_chars(end.data(), end.data() + end.size(), last).ptr !=
                             end.data() + end.size())) {
        return response;
    }
    // With 10 bytes, "bytes=10-" and "bytes=4-2" are both refused. Empty content is refused for
    // any start, so `length - 1` below can't wrap.
    if (from >= length || last < from) {
        HttpResponse refused = HttpResponse::Text(416, "");
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
        return refused;
    }
    // `last` is inclusive, as in the header, while `response.end` is exclusive. For 10 bytes,
    // "bytes=4-99" gives `last` 9, offset 4, end 10 and "bytes 4-9/10".
    last = std::min(last, length - 1);
    response.status = 206;
    response.offset = from;
    response.end = last + 1;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                       std::to_string(last) + "/" +
                                                       std::to_string(length));
    return response;
}

}  // namespace

// Compares exactly, so the name must be given in lower case, the form in which `Serve` stores it.
// The first match wins; an absent header and an empty one both give "".
std::string HttpRequest::header(std::string_view lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) {
            return value;
        }
    }
    return {};
}

HttpResponse HttpResponse::Text(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", "text/plain");
    return response;
}

HttpResponse HttpResponse::Redirect(std::string location, int status) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

// One client connection: its socket on an I/O context of its own, so that
// the destructor can end a wait for the next request by posting a close to
// it (a close or shutdown from another thread does not wake a blocking read
// everywhere).
struct Connection {
    // Declared before the socket, which is built on it and must be destroyed first.
    net::io_context io;
    tcp::socket socket{io};
};

struct HttpServer::State {
    // The members above the mutex are set up before the accept thread starts; `root` and `port`
    // don't change after that, so they are read without the lock.
    std::filesystem::path root;
    net::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::thread acceptThread;

    // Guards everything below.
    mutable std::mutex lock;
    std::condition_variable wake;  // pauses and trickles wait on it; stopping ends them
    bool stopping = false;
    std::map<std::string, Handler, std::less<>> routes;
    std::vector<std::string> requests;
    std::vector<std::string> targets;
    std::vector<HttpRequest> received;
    std::map<std::string, std::uint64_t, std::less<>> bytesServed;  // by decoded path
    std::size_t connections = 0;
    std::chrono::milliseconds requestDelay{0};
    std::vector<std::shared_ptr<Connection>> openConnections;
    // A finished thread stays here until the destructor joins it.
    std::vector<std::thread> connectionThreads;

    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> connection);
    HttpResponse Answer(const HttpRequest& request);
    // Returns a copy and releases the lock, which `Sleep` then takes itself; the mutex is not
    // recursive.
    std::chrono::milliseconds RequestDelay() const {
        std::lock_guard<std::mutex> hold(lock);
        return requestDelay;
    }
    // False when the connection must close.
    bool Send(tcp::socket& socket, const HttpResponse& response, bool headOnly, bool keepAlive,
              const std::string& path);
    // Waits up to `delay` (forever when zero); false when the server stops meanwhile.
    bool Sleep(std::chrono::milliseconds delay);
};

void HttpServer::State::AcceptLoop() {
    for (;;) {
        auto connection = std::make_shared<Connection>();
        boost::system::error_code ec;
        acceptor.accept(connection->socket, ec);
        // Taken only after the blocking accept. Checking `stopping` and registering the connection
        // under one lock means a connection is either listed when the destructor closes them all,
        // or dropped here.
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) {
            return;
        }
        if (ec) {
            continue;
        }
        // The head and the body go out in separate writes: without this, Nagle's
        // algorithm holds the body back until the peer's delayed ACK.
        connection->socket.set_option(tcp::no_delay(true), ec);
        ++connections;
        openConnections.push_back(connection);
        // The thread's own reference keeps the connection alive after `Serve` has taken it off the
        // list.
        connectionThreads.emplace_back([this, connection] { Serve(connection); });
    }
}

void HttpServer::State::Serve(std::shared_ptr<Connection> connection) {
    tcp::socket& socket = connection->socket;
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next round then needs.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> parsed;
        boost::system::error_code ec;
        // Asynchronous although the thread waits for it, so that a close posted to the same
        // context can end the wait. The handler may refer to the local `ec` because `run` returns
        // only after it has been called.
        http::async_read(socket, buffer, parsed,
                         [&ec](boost::system::error_code error, std::size_t) { ec = error; });
        // A context whose `run` has ended for lack of work stays stopped; without the restart, the
        // next `run` would return at once with nothing read.
        connection->io.restart();
        connection->io.run();
        // Reached when the client closes, the request can't be parsed or the destructor closes the
        // socket; no answer is sent.
        if (ec) {
            break;
        }
        HttpRequest request;
        request.method = std::string(parsed.method_string());
        request.target = std::string(parsed.target());
        request.path = DecodedPath(request.target);
        for (const auto& field : parsed) {
            std::string name(field.name_string());
            // `header` relies on lower-case names. The parameter is unsigned because `tolower` is
            // undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        // The request is recorded and its handler run before the delay, so the counters include a
        // request whose client is still waiting.
        const HttpResponse response = Answer(request);
        // Zero must be kept away from `Sleep`, which takes it as a wait without end.
        if (const std::chrono::milliseconds delay = RequestDelay();
            delay.count() > 0 && !Sleep(delay)) {
            break;
        }
        if (!Send(socket, response, request.method == "HEAD", parsed.keep_alive(), request.path)) {
            break;
        }
    }
    // Coming off the list under the lock means the destructor either finds the connection while it
    // is still listed or doesn't touch it.
    std::lock_guard<std::mutex> hold(lock);
    std::erase(openConnections, connection);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

HttpResponse HttpServer::State::Answer(const HttpRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The three lists grow together under one lock, so the same index means the same request
        // in each.
        requests.push_back(request.path);
        targets.push_back(request.target);
        received.push_back(request);
        const auto found = routes.find(request.path);
        if (found != routes.end()) {
            // Copied so that the handler runs without the lock: it may call the server's own
            // methods or take its time, and a route replaced meanwhile doesn't affect it. Handlers
            // of different connections can run at the same time.
            handler = found->second;
        }
    }
    if (handler) {
        return WithRange(request, handler(request));
    }
    HttpResponse response;
    response.file = FileBelow(root, request.path);
    if (response.file.empty()) {
        return HttpResponse::Text(404, "not found");
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(response.file, ec);
    const auto time = std::filesystem::last_write_time(response.file, ec);
    // A quoted tag of size and modification time, so a change to either gives another validator
    // and an "If-Range" with the old one gets the whole file.
    response.etag =
        "\"" + std::to_string(size) + "-" + std::to_string(time.time_since_epoch().count()) + "\"";
    response.ranges = HttpResponse::Ranges::honour;
    return WithRange(request, std::move(response));
}

bool HttpServer::State::Send(tcp::socket& socket, const HttpResponse& response, bool headOnly,
                             bool keepAlive, const std::string& path) {
    std::ifstream file;
    std::uint64_t length = response.body.size();
    int status = response.status;
    if (!response.file.empty()) {
        std::error_code ec;
        length = std::filesystem::file_size(response.file, ec);
        file.open(response.file, std::ios::binary);
        if (ec || !file) {
            // Goes one level deep only: the replacement has no file and takes the `body` path.
            return Send(socket, HttpResponse::Text(404, "not found"), headOnly, keepAlive, path);
        }
        file.seekg(static_cast<std::streamoff>(response.offset));
    }
    // Narrows the length to the part to send: for 10 bytes with offset 4 and end 8, min(10, 8) - 4
    // = 4. Without a range, the offset is 0 and the length stays whole.
    const std::uint64_t offset = std::min(response.offset, length);
    length = std::min(length, response.end.value_or(length)) - offset;
    // The client can find the start of a next answer only if this body matches its announced
    // length; otherwise the connection has to close.
    keepAlive =
        keepAlive && response.sendContentLength && !response.cutAfter && !response.announcedLength;

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (response.sendContentLength) {
        head +=
            "Content-Length: " + std::to_string(response.announcedLength.value_or(length)) + "\r\n";
    }
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    boost::system::error_code ec;
    net::write(socket, net::buffer(head), ec);
    if (ec) {
        return false;
    }
    // HEAD gets the same head, "Content-Length" included, but no body, and nothing is added to
    // `bytesServed`.
    if (headOnly) {
        return keepAlive;
    }

    // At least one byte, since an empty piece would never advance `sent`.
    std::vector<char> piece(std::max<std::size_t>(response.pieceSize, 1));
    std::uint64_t sent = 0;
    bool paused = false;
    while (sent < length) {
        if (response.cutAfter && sent >= *response.cutAfter) {
            return false;
        }
        // `paused` makes this happen once. A `pauseFor` of zero waits until the server stops, and
        // a `pauseAfter` at or past the end of the body never pauses, as the loop is over by then.
        if (response.pauseAfter && !paused && sent >= *response.pauseAfter) {
            paused = true;
            if (!Sleep(response.pauseFor)) {
                return false;
            }
        }
        // Pieces are trimmed to end exactly at the cut or pause. With pieces of 65536, 200000
        // bytes and a pause after 100000, the sizes are 65536 and 34464, then after the pause
        // 65536 and 34464.
        std::uint64_t size = std::min<std::uint64_t>(piece.size(), length - sent);
        if (response.cutAfter)
            size = std::min(size, *response.cutAfter - sent);
        if (response.pauseAfter && !paused)
            size = std::min(size, *response.pauseAfter - sent);
        if (response.file.empty()) {
            std::copy_n(response.body.data() + offset + sent, size, piece.data());
        } else if (!file.read(piece.data(), static_cast<std::streamsize>(size))) {
            // The file gave fewer bytes than its measured size; the head is already out, so
            // closing is the only way left to show it.
            return false;
        }
        const std::size_t written =
            net::write(socket, net::buffer(piece.data(), static_cast<std::size_t>(size)), ec);
        {
            std::lock_guard<std::mutex> hold(lock);
            // Counted before the error check, so the part of a failed write that did go out is
            // included.
            bytesServed[path] += written;
        }
        if (ec) {
            return false;
        }
        sent += size;
        // No wait follows the last piece, and a zero delay is kept away from `Sleep`.
        if (response.pieceDelay.count() > 0 && sent < length && !Sleep(response.pieceDelay)) {
            return false;
        }
    }
    if (response.cutAfter && sent >= *response.cutAfter) {
        return false;
    }
    return keepAlive;
}

// The predicate is tested before waiting, so a call made after the stop returns false at once, and
// a stray wake-up doesn't end the wait early.
bool HttpServer::State::Sleep(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> hold(lock);
    if (delay.count() == 0) {
        wake.wait(hold, [this] { return stopping; });
    } else {
        wake.wait_for(hold, delay, [this] { return stopping; });
    }
    return !stopping;
}

HttpServer::HttpServer(std::filesystem::path root) : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.bind(loopback);
    state_->acceptor.listen();
    // Binding to port 0 lets the system choose, so the number is known only after `bind`.
    state_->port = state_->acceptor.local_endpoint().port();
    // Started last, when root, port and listening socket are ready. The bare pointer stays valid
    // because the destructor joins this thread before `state_` is freed.
    state_->acceptThread = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        // Set under the lock, so that a thread in `Sleep` can't test the flag just before the
        // change and then miss the notification.
        state_->stopping = true;
        for (const std::shared_ptr<Connection>& connection : state_->openConnections) {
            // Ends a wait for the next request; pauses wake through `wake`.
            // Runs only inside the connection's own `run`, so the connection is
            // alive; holding no reference keeps the queue from owning it.
            net::post(connection->io, [socket = &connection->socket] {
                boost::system::error_code ignored;
                socket->close(ignored);
            });
        }
    }
    state_->wake.notify_all();
    // A blocking accept wakes for a connection, not for a close: knock once.
    {
        tcp::socket knock(state_->io);
        boost::system::error_code ignored;
        knock.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), state_->port), ignored);
        // Joined before the connection threads are collected: once the accept loop has ended, no
        // thread can be added to the list.
        state_->acceptThread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        // The threads are taken out and joined without the lock, because `Serve` needs it to
        // finish.
        threads.swap(state_->connectionThreads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

unsigned short HttpServer::port() const {
    return state_->port;
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpServer::SetRequestDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Read afresh for each answer, so connections already open follow the new value too.
    state_->requestDelay = delay;
}

void HttpServer::Route(std::string path, Handler handler) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->routes[std::move(path)] = std::move(handler);
}

std::size_t HttpServer::RequestCount(std::string_view path) const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return static_cast<std::size_t>(
        std::count(state_->requests.begin(), state_->requests.end(), path));
}

std::size_t HttpServer::TotalRequests() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->requests.size();
}

std::vector<std::string> HttpServer::Requests() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->requests;
}

std::vector<std::string> HttpServer::Targets() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->targets;
}

std::uint64_t HttpServer::BytesServed() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : state_->bytesServed) {
        total += bytes;
    }
    return total;
}

std::uint64_t HttpServer::BytesServed(std::string_view path) const {
    std::lock_guard<std::mutex> hold(state_->lock);
    // `std::less<>` lets the map be searched with a `string_view`, without building a string. A
    // path with no body bytes sent has no entry and counts as 0.
    const auto found = state_->bytesServed.find(path);
    return found == state_->bytesServed.end() ? 0 : found->second;
}

std::vector<std::string> HttpServer::HeaderValues(std::string_view lowerCaseName) const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<std::string> values;
    for (const HttpRequest& request : state_->received) {
        // An absent header adds "", so the values line up by index with `Requests` and `Targets`.
        values.push_back(request.header(lowerCaseName));
    }
    return values;
}

std::size_t HttpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->connections;
}

}  // namespace testing_support
