// Every broadcast of this process while the fixture lives, as one more page
// connected to the launcher would receive it (the text of each message), in
// the order it was sent.
// Header-only: the tests that use it link the broadcast module anyway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sockets/registry.h"

namespace testing_support {

class CapturedBroadcasts {
  public:
    CapturedBroadcasts() : page_(std::make_shared<Page>()) { sockets::Connections().Add(page_); }
    ~CapturedBroadcasts() { sockets::Connections().Remove(page_.get()); }
    CapturedBroadcasts(const CapturedBroadcasts&) = delete;
    CapturedBroadcasts& operator=(const CapturedBroadcasts&) = delete;

    // The messages so far, once there are at least `count` of them (or ten
    // seconds have passed, for a test that is failing anyway).
    std::vector<std::string> Wait(std::size_t count) {
        std::unique_lock lock(page_->lock);
        page_->arrived.wait_for(lock, std::chrono::seconds(10),
                                [&] { return page_->messages.size() >= count; });
        return page_->messages;
    }

    // The messages so far, without waiting.
    std::vector<std::string> Messages() {
        std::lock_guard lock(page_->lock);
        return page_->messages;
    }

    // The messages after a quiet moment, for replies that must not come:
    // some are sent from tasks of their own and may still be on their way.
    std::vector<std::string> Settled(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::unique_lock lock(page_->lock);
        std::size_t seen = page_->messages.size();
        while (
            page_->arrived.wait_for(lock, quiet, [&] { return page_->messages.size() != seen; })) {
            seen = page_->messages.size();
        }
        return page_->messages;
    }

  private:
    // The text of one unmasked WebSocket frame as the server sends it (RFC
    // 6455: a 7-bit length, or 126 and 16 bits, or 127 and 64 bits).
    static std::string Payload(const std::string& frame) {
        if (frame.size() < 2) {
            return frame;
        }
        std::size_t length = static_cast<unsigned char>(frame[1]) & 0x7f;
        std::size_t start = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < bytes && start + i < frame.size(); ++i) {
                length = length << 8 | static_cast<unsigned char>(frame[start + i]);
            }
            start += bytes;
        }
        return start <= frame.size() ? frame.substr(start, length) : std::string();
    }

    struct Page : sockets::Connection {
        bool Enqueue(std::shared_ptr<const std::string> frame) override {
            std::lock_guard guard(lock);
            messages.push_back(Payload(*frame));
            arrived.notify_all();
            return true;
        }
        void Close() override {}

        // Guards messages.
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Page> page_;
};

}  // namespace testing_support
