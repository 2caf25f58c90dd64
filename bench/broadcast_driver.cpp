// Broadcast throughput: K pages connect to a WebSocket server, one of them
// sends N commands, each answered by one broadcast to every page. Prints the
// deliveries per second (K * N / elapsed) once every page has all N answers.
//
// usage: broadcast_driver PORT PAGES MESSAGES
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Page {
    explicit Page(net::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    long received = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: broadcast_driver PORT PAGES MESSAGES\n");
        return 2;
    }
    const std::string port = argv[1];
    const int pageCount = std::atoi(argv[2]);
    const long messages = std::atol(argv[3]);

    net::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve("127.0.0.1", port);
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < pageCount; ++i) {
        auto page = std::make_unique<Page>(io);
        net::connect(page->ws.next_layer(), endpoints);
        page->ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::origin, "https://kelvarn.example"); }));
        page->ws.handshake("127.0.0.1:" + port, "/ws");
        pages.push_back(std::move(page));
    }

    long complete = 0;
    long sent = 0;
    constexpr long window = 64;  // commands in flight, so no queue overflows
    std::function<void()> sendMore;
    Page& sender = *pages.front();
    bool writing = false;
    const std::string command = "undefined";
    sendMore = [&] {
        if (writing || sent >= messages || sent - sender.received >= window) {
            return;
        }
        writing = true;
        sender.ws.text(true);
        sender.ws.async_write(net::buffer(command), [&](beast::error_code ec, std::size_t) {
            writing = false;
            if (ec) {
                std::fprintf(stderr, "write: %s\n", ec.message().c_str());
                std::exit(1);
            }
            ++sent;
            sendMore();
        });
    };

    std::function<void(Page&)> readNext = [&](Page& page) {
        page.ws.async_read(page.buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                std::fprintf(stderr, "read: %s\n", ec.message().c_str());
                std::exit(1);
            }
            page.buffer.consume(page.buffer.size());
            if (++page.received == messages) {
                ++complete;
                if (complete == pageCount) {
                    io.stop();
                }
                return;
            }
            if (&page == &sender) {
                sendMore();
            }
            readNext(page);
        });
    };

    const auto start = std::chrono::steady_clock::now();
    for (auto& page : pages) {
        readNext(*page);
    }
    sendMore();
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(pageCount) * static_cast<double>(messages) / seconds);
    return 0;
}
