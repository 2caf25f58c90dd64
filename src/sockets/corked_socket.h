// A TCP socket whose writes are gathered. Each write is appended to a pending
// buffer and completes at once; the buffer leaves in as few socket writes as
// the peer allows. The broadcasts queued for one page are appended as whole
// frames and go out in one system call, and the WebSocket layer's own frames
// (the handshake answer, pong, close) keep their order with them. The next
// layer of a page's WebSocket stream; used only on its strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sockets {

class CorkedSocket {
  public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;

    // More than `limit` bytes waiting for a peer that doesn't read fails the
    // next write.
    CorkedSocket(socket_type&& socket, std::size_t limit)
        : state_(std::make_shared<State>(std::move(socket), limit)) {}

    executor_type get_executor() noexcept { return state_->socket.get_executor(); }
    socket_type& next_layer() noexcept { return state_->socket; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return state_->socket.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [state = state_](auto completion, const ConstBuffers& buffers) {
                boost::beast::error_code ec = state->error;
                std::size_t size = 0;
                // The layer's own frames (pongs, close) count against the
                // limit too: a peer that pings and never reads is failed.
                if (!ec && state->pending.size() + state->inFlight.size() +
                                   boost::beast::buffer_bytes(buffers) >
                               state->limit) {
                    ec = state->error = boost::asio::error::no_buffer_space;
                }
                if (!ec) {
                    size = boost::beast::buffer_bytes(buffers);
                    for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                        state->pending.append(static_cast<const char*>(piece.data()), piece.size());
                    }
                    Flush(state);
                }
                auto executor =
                    boost::asio::get_associated_executor(completion, state->socket.get_executor());
                boost::asio::post(executor,
                                  boost::beast::bind_handler(std::move(completion), ec, size));
            },
            handler, buffers);
    }

    // Appends bytes that are already whole frames; false when the peer has
    // fallen more than the limit behind, or a write failed before.
    bool Append(std::string_view bytes) {
        if (state_->error) {
            return false;
        }
        if (state_->pending.size() + state_->inFlight.size() + bytes.size() > state_->limit) {
            state_->error = boost::asio::error::no_buffer_space;
            return false;
        }
        state_->pending.append(bytes);
        return true;
    }

    // Starts writing what was appended, unless a write is under way already.
    void Flush() { Flush(state_); }

    // The first failure of a socket write; none while all went well.
    boost::beast::error_code error() const { return state_->error; }

    // True while a write is under way: what is appended now waits for it.
    bool Writing() const { return state_->writing; }

    // Runs `then` after each write once nothing is left to write, so the
    // owner can hand over what it kept back meanwhile.
    void WhenIdle(std::function<void()> then) { state_->whenIdle = std::move(then); }

    // Runs `then` once everything accepted so far has been written (or failed).
    // After a failure, at once: a peer that stopped reading may never take
    // what is still in flight.
    void WhenDrained(std::function<void()> then) {
        if (!state_->writing || state_->error) {
            then();
        } else {
            state_->whenDrained = std::move(then);
        }
    }

  private:
    struct State {
        State(socket_type&& s, std::size_t l) : socket(std::move(s)), limit(l) {}
        socket_type socket;
        std::size_t limit;
        std::string pending;   // accepted, not yet handed to the socket
        std::string inFlight;  // being written
        bool writing = false;
        boost::beast::error_code error;  // the first failed socket write
        std::function<void()> whenDrained;
        std::function<void()> whenIdle;
    };

    static void Flush(const std::shared_ptr<State>& state) {
        if (state->writing || state->pending.empty()) {
            return;
        }
        state->writing = true;
        state->inFlight.clear();
        std::swap(state->pending, state->inFlight);
        boost::asio::async_write(state->socket, boost::asio::buffer(state->inFlight),
                                 [state](boost::beast::error_code ec, std::size_t) {
                                     state->writing = false;
                                     if (ec) {
                                         state->error = ec;
                                         state->pending.clear();
                                     } else {
                                         Flush(state);
                                     }
                                     if (!state->writing && state->whenDrained) {
                                         std::exchange(state->whenDrained, nullptr)();
                                     }
                                     if (!ec && !state->writing && state->whenIdle) {
                                         state->whenIdle();
                                     }
                                 });
    }

    std::shared_ptr<State> state_;
};

// The WebSocket layer tears the connection down through the socket itself,
// after what was accepted for writing has left.
inline void teardown(boost::beast::role_type role, CorkedSocket& socket,
                     boost::beast::error_code& ec) {
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, CorkedSocket& socket, Handler&& handler) {
    // Completion handlers are move-only; the wait holds this one by pointer.
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    socket.WhenDrained([role, &socket, held] {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(*held));
    });
}

}  // namespace sockets
