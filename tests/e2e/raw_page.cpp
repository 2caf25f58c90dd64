#include "raw_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace e2e {

RawPage::RawPage() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(17580);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 ||
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("raw page: connect failed");
    }
    (void)Write(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nOrigin: https://kelvarn.example\r\n\r\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(buffer_.size() + 1, deadline)) {
            throw std::runtime_error("raw page: no handshake answer");
        }
    }
    if (buffer_.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("raw page: refused: " + buffer_.substr(0, end));
    }
    buffer_.erase(0, end + 4);
}

RawPage::~RawPage() {
    ::close(socket_);
}

// The size picks the shortest length form: 5 masked bytes give 0x85, while 300 give 0xFE 0x01
// 0x2C, the length in network byte order.
std::string RawPage::Frame(unsigned char head, std::string_view payload, bool masked) {
    std::string frame(1, static_cast<char>(head));
    const unsigned char mask = masked ? 0x80 : 0;
    const std::size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(mask | size);
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(mask | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
        }
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        frame.append(key, 4);
    }
    // The mask repeats every four bytes, so 'H' (0x48) at index 0 goes out as 0x5A.
    for (std::size_t i = 0; i < size; ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return frame;
}

bool RawPage::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd ready{socket_, POLLOUT, 0};
        if (::poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. MSG_DONTWAIT sends what fits, and the loop sends the
        // rest.
        const ssize_t sent =
            ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            return false;  // the server may have failed the connection already
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Bytes already buffered satisfy the call even after the deadline, and a failed call keeps what it
// read.
bool RawPage::Fill(std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
        // Zero is the peer's orderly close, a negative value an error; both count as the end.
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// Nothing leaves buffer_ until the whole frame is in, so after a timeout the next call starts
// again at the same frame's head.
std::optional<RawPage::Received> RawPage::Next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!Fill(2, deadline)) {
        return std::nullopt;
    }
    // Without the unsigned cast, length bytes from 0x80 up could turn negative and spoil the sum.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    std::size_t length = byte(1) & 0x7F;
    std::size_t start = 2;
    if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!Fill(2 + bytes, deadline)) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Most significant byte first: 0x01, 0x2C gives 1 * 256 + 44 = 300.
            length = length << 8 | byte(2 + i);
        }
        start += bytes;
    }
    if (!Fill(start + length, deadline)) {
        return std::nullopt;
    }
    // FIN and the reserved bits are dropped, and fragments are not joined: each comes back as its
    // own frame.
    Received frame{byte(0) & 0x0F, buffer_.substr(start, length)};
    buffer_.erase(0, start + length);
    return frame;
}

int RawPage::Received::CloseCode() const {
    if (opcode != 0x8 || payload.size() < 2) {
        return 0;
    }
    // The code is in network byte order: 0x03 0xE8 is 1000.
    return static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
}

std::optional<int> RawPage::CloseCode(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round gets only the time left, so a stream of data frames cannot extend the wait.
    while (auto frame = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        if (frame->opcode == 0x8) {
            return frame->CloseCode();
        }
    }
    return std::nullopt;
}

bool RawPage::Ended(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Leftover bytes would satisfy Fill(1) without touching the socket.
    buffer_.clear();
    while (Fill(1, deadline)) {
        buffer_.clear();
    }
    return std::chrono::steady_clock::now() < deadline;
}

}  // namespace e2e
