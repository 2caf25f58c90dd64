// A page that speaks the WebSocket wire form byte by byte (RFC 6455), for the
// protocol's edge cases: it writes any frame, well formed or not, and reads
// the server's frames as they come.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

class RawPage {
  public:
    // Connects to 127.0.0.1:17580 and completes the handshake as the site's
    // page (under Wine a Linux program's user is unknown: only a page gets in).
    RawPage();
    ~RawPage();
    RawPage(const RawPage&) = delete;
    RawPage& operator=(const RawPage&) = delete;

    // One frame: `head` holds FIN, the reserved bits and the opcode; masked
    // with a fixed key as a client must, unless `masked` is false.
    static std::string Frame(unsigned char head, std::string_view payload, bool masked = true);
    // False when the server took not all of it within ten seconds.
    bool Write(std::string_view bytes);

    struct Received {
        int opcode;
        std::string payload;
        // A close frame's code; 0 for other frames and a close without one.
        int CloseCode() const;
    };
    // The next frame from the server; none once the connection has ended or
    // on timeout.
    std::optional<Received> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads past data frames; the close frame's code, or none when the
    // connection ended without one.
    std::optional<int> CloseCode(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the server has closed the TCP connection.
    bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    // Fills buffer_ to at least `size` bytes; false on end or timeout.
    bool Fill(std::size_t size, std::chrono::steady_clock::time_point deadline);

    int socket_ = -1;
    std::string buffer_;
};

}  // namespace e2e
