#include "page_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct PageClient::State {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    std::thread reader;
    // Guards messages and ended.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool ended = false;
    // Guards writes to ws from the test thread.
    std::mutex writeLock;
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
    state_->ws.handshake("127.0.0.1:17580", "/ws");
    state_->reader = std::thread([state = state_.get()] {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            state->ws.read(buffer, ec);
            std::lock_guard guard(state->lock);
            if (ec) {
                state->ended = true;
                state->changed.notify_all();
                return;
            }
            state->messages.push_back(beast::buffers_to_string(buffer.data()));
            state->changed.notify_all();
        }
    });
}

PageClient::~PageClient() {
    Vanish();
    if (state_->reader.joinable()) {
        state_->reader.join();
    }
}

void PageClient::Send(const std::string& text) {
    std::lock_guard guard(state_->writeLock);
    state_->ws.text(true);
    state_->ws.write(net::buffer(text));
}

void PageClient::SendBinary(const std::string& bytes) {
    std::lock_guard guard(state_->writeLock);
    state_->ws.binary(true);
    state_->ws.write(net::buffer(bytes));
}

std::optional<std::string> PageClient::Receive(std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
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
    beast::error_code ignored;
    state_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    state_->ws.next_layer().close(ignored);
}

void PageClient::Close() {
    // A close frame (code 1000) written straight to the socket: the reader
    // thread is inside a read, which must not run beside the stream's own
    // close. It then receives the server's answering close and ends.
    static const unsigned char frame[] = {0x88, 0x82, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11, 0xE8 ^ 0x22};
    std::lock_guard guard(state_->writeLock);
    beast::error_code ignored;
    net::write(state_->ws.next_layer(), net::buffer(frame), ignored);
}

std::string HttpExchange(const std::string& request, unsigned short port) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::address_v4::loopback(), port});
    net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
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
