/*
 * Lets a test make blocking calls on an asynchronous WebSocket stream. Writes and closes are
 * posted to the client's I/O thread and queued in outbox while the caller waits on a future;
 * received messages come back through a locked deque that Receive drains. The constructor connects
 * before that thread exists, and the destructor cuts the connection, lets the event loop run dry
 * and joins. HttpExchange stands apart, with a blocking socket of its own.
 */
#include "page_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Everything on the stream runs on the client's one I/O thread: the read
// loop, and the writes, closes and shutdowns that the test thread asks for,
// one at a time, as the stream requires.
struct PageClient::State {
    net::io_context io;
    // Keeps io.run() going after the read loop has ended; otherwise a later Write would post work
    // that nobody runs and wait forever.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    websocket::stream<tcp::socket> ws{io};
    std::thread thread;
    beast::flat_buffer buffer;
    // Guards messages and ended.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool ended = false;

    // On the I/O thread: what the test thread asked to write, in order.
    struct Outgoing {
        enum class Kind { text, binary, close } kind;
        std::string bytes;
        std::shared_ptr<std::promise<beast::error_code>> done;
    };
    std::deque<Outgoing> outbox;
    bool writing = false;

    void Read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard guard(lock);
            if (ec) {
                ended = true;
                changed.notify_all();
                return;
            }
            messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            changed.notify_all();
            // Starting the next read under the lock can't deadlock, because Asio doesn't call the
            // completion handler from inside the initiating call.
            Read();
        });
    }

    void WriteNext() {
        if (writing || outbox.empty()) {
            return;
        }
        writing = true;
        // The reference stays valid while more writes are queued, since push_back on a deque
        // doesn't move its elements. The entry is popped only on completion, because async_write
        // reads its bytes until then.
        Outgoing& next = outbox.front();
        const auto finished = [this](beast::error_code ec, std::size_t = 0) {
            outbox.front().done->set_value(ec);
            outbox.pop_front();
            writing = false;
            WriteNext();
        };
        if (next.kind == Outgoing::Kind::close) {
            ws.async_close(websocket::close_code::normal, finished);
            return;
        }
        ws.binary(next.kind == Outgoing::Kind::binary);
        ws.async_write(net::buffer(next.bytes), finished);
    }

    // From the test thread: queues one write and waits for it.
    beast::error_code Write(Outgoing::Kind kind, std::string bytes) {
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto result = done->get_future();
        net::post(io, [this, kind, bytes = std::move(bytes), done]() mutable {
            outbox.push_back({kind, std::move(bytes), done});
            WriteNext();
        });
        // On the I/O thread this would deadlock, since that same thread has to run the posted
        // write.
        return result.get();
    }
};

PageClient::PageClient(const std::string& origin) : state_(std::make_unique<State>()) {
    tcp::resolver resolver(state_->io);
    net::connect(state_->ws.next_layer(), resolver.resolve("127.0.0.1", "17580"));
    state_->ws.set_option(
        websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) {
                request.set(beast::http::field::origin, origin);
            }
        }));
    state_->ws.read_message_max(0);
    // Done on the calling thread, so a refusal throws while there is no thread to join. The first
    // read is also started before the thread runs.
    state_->ws.handshake("127.0.0.1:17580", "/ws");
    state_->Read();
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

PageClient::~PageClient() {
    Vanish();
    // Vanish makes a pending read fail; with the guard gone, run() returns once the remaining
    // handlers are done. They use State, so it must outlive the join.
    state_->work.reset();
    state_->thread.join();
}

void PageClient::Send(const std::string& text) {
    if (const beast::error_code ec = state_->Write(State::Outgoing::Kind::text, text)) {
        throw beast::system_error(ec);
    }
}

void PageClient::SendBinary(const std::string& bytes) {
    if (const beast::error_code ec = state_->Write(State::Outgoing::Kind::binary, bytes)) {
        throw beast::system_error(ec);
    }
}

std::optional<std::string> PageClient::Receive(std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    // The end of the connection also wakes the wait, but queued messages are still handed out
    // first. None means a timeout, or an ended connection with nothing left.
    state_->changed.wait_for(guard, timeout,
                             [&] { return !state_->messages.empty() || state_->ended; });
    if (state_->messages.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(state_->messages.front());
    state_->messages.pop_front();
    return message;
}

std::optional<std::string> PageClient::ReceiveContaining(const std::string& fragment,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // One deadline covers the whole search: with 20 s allowed and an unrelated message after 5
        // s, the next wait gets at most 15 s. Messages that don't match are dropped.
        auto message = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!message) {
            return std::nullopt;
        }
        if (message->find(fragment) != std::string::npos) {
            return message;
        }
    }
    return std::nullopt;
}

void PageClient::Vanish() {
    // Posted without waiting for the result. Errors are ignored, so the destructor can repeat this
    // on a closed socket.
    net::post(state_->io, [state = state_.get()] {
        beast::error_code ignored;
        state->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        state->ws.next_layer().close(ignored);
    });
}

void PageClient::Close() {
    // A close frame (code 1000); the read loop then receives the server's
    // answering close and ends.
    (void)state_->Write(State::Outgoing::Kind::close, {});
}

std::string HttpExchange(const std::string& request, unsigned short port) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::address_v4::loopback(), port});
    net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    // A HEAD answer may carry a Content-Length but has no body; without the skip the parser would
    // wait for one.
    parser.skip(request.rfind("HEAD", 0) == 0);
    beast::error_code ec;
    beast::http::read(socket, buffer, parser, ec);
    if (ec) {
        throw std::runtime_error("http exchange failed: " + ec.message());
    }
    std::ostringstream text;
    text << parser.get();
    return text.str();
}

}  // namespace e2e
