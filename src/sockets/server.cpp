// The local endpoint on Boost.Beast: the listener on the loopback interfaces,
// one HTTP session per client connection, and the WebSocket session of a page.
// Kept in one translation unit because Beast is slow to compile.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/listen_socket.h"
#include "sockets/corked_socket.h"
#include "sockets/handshake.h"
#include "sockets/registry.h"
#include "sockets/sockets.h"
#include "sockets/tcp_end.h"

namespace sockets {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

// A page that stops reading is dropped once this many bytes wait for it.
constexpr std::size_t kMaxUnsentBytes = 16 * 1024 * 1024;
// A bigger message closes its connection with 1009.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// A client that sends no whole request (or handshake) within this is dropped.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A page that sends nothing, not even the pong to our ping at half this time,
// is taken for gone (a half-open connection).
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Accept failures (no descriptors left, say) are retried after a pause that
// doubles from the first to the last.
constexpr auto kAcceptFirstPause = std::chrono::milliseconds(10);
constexpr auto kAcceptLastPause = std::chrono::seconds(1);

HeaderLookup LookupIn(const Request& request) {
    return [&request](std::string_view name) {
        std::string joined;
        const auto [first, last] = request.equal_range(name);
        for (auto field = first; field != last; ++field) {
            if (!joined.empty()) {
                joined += ", ";
            }
            joined += field->value();
        }
        return joined;
    };
}

// A page's WebSocket connection: the read loop, and the outbox of broadcast
// frames. Broadcasts arrive from any thread into the outbox; its strand moves
// them to the socket's buffer in batches, so a page gets many broadcasts per
// system call and one that stops reading never holds up the others.
class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(tcp::socket&& socket, const MessageHandler& onMessage)
        : ws_(std::move(socket), kMaxUnsentBytes), onMessage_(onMessage) {}

    void Run(Request request) {
        ws_.set_option(websocket::stream_base::timeout{kRequestTimeout, kIdleTimeout, true});
        Headers extra = localHeaders(LookupIn(request));
        ws_.set_option(
            websocket::stream_base::decorator([extra](websocket::response_type& response) {
                for (const auto& [name, value] : extra) {
                    response.set(name, value);
                }
            }));
        ws_.read_message_max(kMaxMessageBytes);
        // Frames that came while a write was under way go out once it is done.
        ws_.next_layer().WhenIdle([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->Drain();
            }
        });
        // Registered before the handshake's answer goes out, so a page misses
        // no broadcast sent once it has its answer; what comes meanwhile waits
        // in the outbox until the answer has been written. The place was
        // reserved before the session was made.
        Connections().Add(shared_from_this(), true);
        ws_.async_accept(
            request, beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
    }

    bool Enqueue(std::shared_ptr<const std::string> frame) override {
        return EnqueueInPlaceOf(std::move(frame), Coalesce::never);
    }

    bool EnqueueInPlaceOf(std::shared_ptr<const std::string> frame, Coalesce coalesce) override {
        bool first;
        {
            std::lock_guard guard(outboxLock_);
            if (coalesce != Coalesce::never) {
                const auto older = std::find_if(
                    outbox_.begin(), outbox_.end(),
                    [coalesce](const Queued& queued) { return queued.coalesce == coalesce; });
                if (older != outbox_.end()) {
                    outboxBytes_ -= older->frame->size();
                    outbox_.erase(older);
                }
            }
            if (outboxBytes_ + frame->size() > kMaxUnsentBytes) {
                return false;
            }
            first = outbox_.empty();
            outboxBytes_ += frame->size();
            outbox_.push_back({std::move(frame), coalesce});
        }
        if (first) {
            net::post(ws_.get_executor(), [self = shared_from_this()] { self->Drain(); });
        }
        return true;
    }

    void Close() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->closed_) {
                return;
            }
            self->closed_ = true;
            beast::error_code ignored;
            self->ws_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->ws_.next_layer().next_layer().close(ignored);
        });
    }

  private:
    void OnAccept(beast::error_code ec) {
        if (ec) {
            logging::Linef("Ошибка при отправке сообщения клиенту: %v", ec.message());
            Connections().Remove(this);
            return;
        }
        accepted_ = true;
        Drain();
        DoRead();
    }

    void DoRead() {
        ws_.async_read(buffer_,
                       beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        if (ec) {
            logging::Line(ec.message());
            Connections().Remove(this);
            return;
        }
        // Text and binary messages alike.
        std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        onMessage_(std::move(message));
        DoRead();
    }

    // On the strand: moves the outbox into the socket's buffer and writes it.
    // While a write is under way the frames stay in the outbox, where a newer
    // event log answer can still take the place of an older one.
    void Drain() {
        if (!accepted_ || ws_.next_layer().Writing()) {
            return;  // the frames wait for the handshake's answer, or for the write
        }
        std::vector<Queued> frames;
        {
            std::lock_guard guard(outboxLock_);
            frames.swap(outbox_);
            outboxBytes_ = 0;
        }
        // A removed connection is never written again; nor is one whose
        // closing handshake has begun.
        if (closed_ || !ws_.is_open()) {
            return;
        }
        for (const auto& queued : frames) {
            if (!ws_.next_layer().Append(*queued.frame)) {
                closed_ = true;
                const beast::error_code ec = ws_.next_layer().error();
                Connections().WriteFailed(this, ec == net::error::no_buffer_space
                                                    ? "the page does not take its messages"
                                                    : ec.message());
                return;
            }
        }
        ws_.next_layer().Flush();
    }

    websocket::stream<CorkedSocket> ws_;
    const MessageHandler& onMessage_;
    beast::flat_buffer buffer_;
    struct Queued {
        std::shared_ptr<const std::string> frame;
        Coalesce coalesce;
    };
    // Guards outbox_ and outboxBytes_: frames broadcast and not yet moved to the socket.
    std::mutex outboxLock_;
    std::vector<Queued> outbox_;
    std::size_t outboxBytes_ = 0;
    // Touched only on the strand.
    bool accepted_ = false;
    bool closed_ = false;
};

// One client connection's HTTP requests, until it upgrades to a WebSocket or ends.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& socket, const MessageHandler& onMessage)
        : stream_(std::move(socket)), onMessage_(onMessage) {}

    void Run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
    }

  private:
    void DoRead() {
        parser_.emplace();
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        Handle(parser_->release());
    }

    void Handle(Request request) {
        const std::string_view target = request.target();
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != "/ws") {
            auto response = MakeResponse(request, http::status::not_found, {});
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.set("X-Content-Type-Options", "nosniff");
            response.body() = "404 page not found\n";
            return Write(std::move(response));
        }
        const HeaderLookup header = LookupIn(request);
        if (auto refusal = CheckHost(header)) {
            // A rebound name's page learns nothing, not even the cross-origin answer.
            logging::Linef("Ошибка при отправке сообщения клиенту: %v", refusal->error);
            return Write(Refuse(request, *refusal, {}));
        }
        const Headers crossOrigin = allowLocalSite(header);
        if (request.method_string() == "OPTIONS") {
            return Write(MakeResponse(request, http::status::no_content, crossOrigin));
        }
        std::optional<Refusal> refusal = CheckUpgrade(request.method_string(), header);
        if (!refusal) {
            CallerDecision caller = CheckCaller(OwnerOfPeer(), header);
            if (!caller.note.empty()) {
                logging::Line(caller.note);
            }
            refusal = std::move(caller.refusal);
        }
        if (refusal) {
            logging::Linef("Ошибка при отправке сообщения клиенту: %v", refusal->error);
            return Write(Refuse(request, *refusal, crossOrigin));
        }
        if (!Connections().Reserve()) {
            auto response = MakeResponse(request, http::status::service_unavailable, crossOrigin);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Service Unavailable\n";
            response.keep_alive(false);
            return Write(std::move(response));
        }
        stream_.expires_never();
        std::make_shared<WebSocketSession>(stream_.release_socket(), onMessage_)
            ->Run(std::move(request));
    }

    static http::response<http::string_body> Refuse(const Request& request, const Refusal& refusal,
                                                    const Headers& crossOrigin) {
        auto response =
            MakeResponse(request, static_cast<http::status>(refusal.status), crossOrigin);
        response.set("Sec-Websocket-Version", "13");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = refusal.reason + "\n";
        return response;
    }

    // Who owns the program at the other end of this connection.
    platform::SocketOwnerAnswer OwnerOfPeer() {
        beast::error_code ec;
        const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
        if (ec) {
            return {platform::SocketOwner::unknown, "the connection's address: " + ec.message()};
        }
        const tcp::endpoint local = stream_.socket().local_endpoint(ec);
        if (ec) {
            return {platform::SocketOwner::unknown, "the connection's address: " + ec.message()};
        }
        return platform::OwnerOfRemoteEnd(EndOf(remote), EndOf(local));
    }

    static http::response<http::string_body> MakeResponse(const Request& request,
                                                          http::status status,
                                                          const Headers& headers) {
        http::response<http::string_body> response{status, request.version()};
        for (const auto& [name, value] : headers) {
            response.set(name, value);
        }
        response.keep_alive(request.keep_alive());
        return response;
    }

    void Write(http::response<http::string_body> response) {
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
        if (shared->result() != http::status::no_content) {
            shared->prepare_payload();  // a 204 carries no body and no length
        }
        http::async_write(stream_, *shared,
                          [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                              if (ec || !shared->keep_alive()) {
                                  beast::error_code ignored;
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send,
                                                                  ignored);
                                  return;
                              }
                              self->DoRead();
                          });
    }

    beast::tcp_stream stream_;
    const MessageHandler& onMessage_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts client connections on one address, each on a strand of its own.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& io, const MessageHandler& onMessage)
        : io_(io),
          acceptor_(net::make_strand(io)),
          pause_(acceptor_.get_executor()),
          onMessage_(onMessage) {}

    Status Open(const tcp::endpoint& endpoint) {
        const std::string where = "listen tcp " + Describe(endpoint) + ": ";
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) {
            return Status::Error(where + "socket: " + ec.message());
        }
        if (endpoint.address().is_v6()) {
            acceptor_.set_option(net::ip::v6_only(true), ec);
        }
        if (Status prepared = platform::PrepareListeningSocket(acceptor_.native_handle());
            !prepared) {
            return Status::Error(where + prepared.error());
        }
        acceptor_.bind(endpoint, ec);
        if (ec) {
            lastError_ = ec;
            return Status::Error(where + "bind: " + ec.message());
        }
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            return Status::Error(where + "listen: " + ec.message());
        }
        return {};
    }

    beast::error_code lastError() const { return lastError_; }

    void Accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
    }

  private:
    static std::string Describe(const tcp::endpoint& endpoint) {
        const std::string address = endpoint.address().to_string();
        return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
               std::to_string(endpoint.port());
    }

    void OnAccept(beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // One line per burst of failures; the pause keeps it from spinning.
            if (nextPause_ == std::chrono::milliseconds::zero()) {
                logging::Linef("http: Accept error: %v", ec.message());
                nextPause_ = kAcceptFirstPause;
            }
            pause_.expires_after(nextPause_);
            nextPause_ = std::min<std::chrono::milliseconds>(nextPause_ * 2, kAcceptLastPause);
            pause_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
            return;
        }
        nextPause_ = std::chrono::milliseconds::zero();
        // Replies are small messages; don't let them wait for more data.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), onMessage_)->Run();
        Accept();
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    // On the acceptor's strand: the pause after a failed accept, and the next one.
    net::steady_timer pause_;
    std::chrono::milliseconds nextPause_{0};
    const MessageHandler& onMessage_;
    beast::error_code lastError_;
};

}  // namespace

// The bound sockets and the context that will serve them. The handler is
// filled in by `Serve`; the listeners keep a reference to it.
struct Endpoint {
    Endpoint() : io(static_cast<int>(Threads())) {}
    static unsigned Threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

    net::io_context io;
    MessageHandler onMessage;
    std::shared_ptr<Listener> v4;
    std::shared_ptr<Listener> v6;
};

Result<std::shared_ptr<Endpoint>> Listen() {
    auto endpoint = std::make_shared<Endpoint>();
    // Loopback only: the page reaches the launcher through the local machine,
    // and nothing else on the network may drive it.
    endpoint->v4 = std::make_shared<Listener>(endpoint->io, endpoint->onMessage);
    if (Status opened = endpoint->v4->Open({net::ip::address_v4::loopback(), kPort}); !opened) {
        return opened;
    }
    endpoint->v6 = std::make_shared<Listener>(endpoint->io, endpoint->onMessage);
    if (Status opened = endpoint->v6->Open({net::ip::address_v6::loopback(), kPort}); !opened) {
        // A machine without IPv6 serves on 127.0.0.1 alone; a taken port is still an error.
        if (endpoint->v6->lastError() == net::error::address_in_use) {
            return opened;
        }
        endpoint->v6.reset();
    }
    return endpoint;
}

Status Serve(std::shared_ptr<Endpoint> endpoint, MessageHandler onMessage) {
    endpoint->onMessage = std::move(onMessage);
    endpoint->v4->Accept();
    if (endpoint->v6) {
        endpoint->v6->Accept();
    }
    net::io_context& io = endpoint->io;
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < Endpoint::Threads(); ++i) {
        workers.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& worker : workers) {
        worker.join();
    }
    return Status::Error("http: server stopped");
}

}  // namespace sockets
