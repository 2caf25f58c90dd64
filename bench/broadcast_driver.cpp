// Broadcast throughput: K pages connect to a WebSocket server, one of them
// sends N commands, each answered by one broadcast to every page. Prints the
// deliveries per second (K * N / elapsed) once every page has all N answers.
// The pages are spread over a few threads so the driver isn't what's measured.
//
// usage: broadcast_driver PORT PAGES MESSAGES
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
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
    std::atomic<long> received{0};
};

void Fail(const char* what, const beast::error_code& ec) {
    std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: broadcast_driver PORT PAGES MESSAGES\n");
        return 2;
    }
    const std::string port = argv[1];
    const int pageCount = std::atoi(argv[2]);
    const long messages = std::atol(argv[3]);
    const int threadCount = std::min(pageCount, 4);

    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int i = 0; i < threadCount; ++i) {
        contexts.push_back(std::make_unique<net::io_context>(1));
    }
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < pageCount; ++i) {
        auto& io = *contexts[i % threadCount];
        auto page = std::make_unique<Page>(io);
        tcp::resolver resolver(io);
        net::connect(page->ws.next_layer(), resolver.resolve("127.0.0.1", port));
        page->ws.next_layer().set_option(tcp::no_delay(true));
        page->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::origin, "https://kelvarn.example");
        }));
        page->ws.handshake("127.0.0.1:" + port, "/ws");
        pages.push_back(std::move(page));
    }
    // A server registers a page just after its handshake answer; let the last ones settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::atomic<int> complete{0};
    Page& sender = *pages.front();
    long sent = 0;
    bool writing = false;
    constexpr long window = 64;  // commands in flight, so no server queue overflows
    const std::string command = "undefined";
    std::function<void()> sendMore = [&] {
        if (writing || sent >= messages || sent - sender.received >= window) {
            return;
        }
        writing = true;
        sender.ws.text(true);
        sender.ws.async_write(net::buffer(command), [&](beast::error_code ec, std::size_t) {
            if (ec) {
                Fail("write", ec);
            }
            writing = false;
            ++sent;
            sendMore();
        });
    };
    std::function<void(Page&)> readNext = [&](Page& page) {
        page.ws.async_read(page.buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                Fail("read", ec);
            }
            page.buffer.consume(page.buffer.size());
            if (++page.received == messages) {
                ++complete;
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
    net::post(*contexts.front(), sendMore);
    std::vector<std::thread> threads;
    for (auto& io : contexts) {
        threads.emplace_back([&io] { io->run(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (complete != pageCount) {
        std::fprintf(stderr, "only %d of %d pages got every message\n", complete.load(), pageCount);
        return 1;
    }
    std::printf("%.0f\n", static_cast<double>(pageCount) * static_cast<double>(messages) / seconds);
    return 0;
}
