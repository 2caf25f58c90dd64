// A page as the launcher sees it: a WebSocket client of "/ws" that sends
// commands and collects every broadcast it receives, and a raw HTTP exchange
// for the endpoint's plain answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

inline constexpr const char* kSiteOrigin = "https://kelvarn.example";

class PageClient {
  public:
    // Connects with the given Origin header (none when empty); throws when the
    // handshake is refused.
    explicit PageClient(const std::string& origin = kSiteOrigin);
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    void Send(const std::string& text);
    void SendBinary(const std::string& bytes);
    // The next message received, or none within `timeout`.
    std::optional<std::string> Receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Receives until a message holding `fragment` arrives; none on timeout.
    std::optional<std::string> ReceiveContaining(
        const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Drops the TCP connection without a closing handshake.
    void Vanish();
    // Closes with a WebSocket close frame.
    void Close();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sends `request` (a whole HTTP/1.1 request) to 127.0.0.1:port and returns
// the whole answer, read until the server closes or a response is complete.
std::string HttpExchange(const std::string& request, unsigned short port = 17580);

}  // namespace e2e
