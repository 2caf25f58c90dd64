// The broadcast throttle, the registry's fan-out and the handshake rules.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <iostream>
#include <map>

#include "sockets/frame.h"
#include "sockets/handshake.h"
#include "sockets/registry.h"
#include "sockets/sockets.h"
#include "sockets/tcp_end.h"

namespace {

using namespace std::chrono_literals;
using sockets::Throttle;

// Time that moves only when a test adds to `now`, so the throttle's window is tried to the
// millisecond without sleeping. It starts an hour in, away from the clock's zero.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The function holds a pointer to this object, so it sees later changes of `now`; the
    // FakeClock must outlive the Throttle and stay where it is.
    Throttle::Clock clock() {
        return [this] { return now; };
    }
};

TEST(Throttle, OneUnforcedSendPerWindow) {
    struct Step {
        std::chrono::milliseconds advance;
        bool passes;
    };
    // 0 ms passes (first ever), +50 dropped, +50 (100 since the pass) passes,
    // +99 dropped, +1 passes; a dropped send doesn't move the window.
    const Step steps[] = {{0ms, true},   {50ms, false}, {50ms, true},
                          {99ms, false}, {1ms, true},   {100ms, true}};
    FakeClock clock;
    Throttle throttle(clock.clock());
    int i = 0;
    // The steps build on each other and share one throttle: they fall at 0, 50, 100, 199, 200 and
    // 300 ms. The last shows that exactly 100 ms after a pass is already outside the window.
    for (const auto& step : steps) {
        clock.now += step.advance;
        EXPECT_EQ(throttle.Pass(), step.passes) << "step " << i++;
    }
}

// Stands in for a page's socket: it keeps the frames it is given, or refuses them all when `full`,
// as a page that no longer reads would.
class FakeConnection : public sockets::Connection {
  public:
    explicit FakeConnection(bool full = false) : full(full) {}
    // False tells the registry that the frame wasn't taken, and Broadcast then closes and drops
    // the connection.
    bool Enqueue(std::shared_ptr<const std::string> text) override {
        if (full) {
            return false;
        }
        received.push_back(*text);
        return true;
    }
    // A count instead of a flag, so that a second close shows.
    void Close() override { ++closed; }
    bool full;
    std::vector<std::string> received;
    int closed = 0;
};

TEST(Registry, BroadcastReachesEveryPageAndDropsOneThatStoppedReading) {
    sockets::Registry registry;
    auto first = std::make_shared<FakeConnection>();
    auto stuck = std::make_shared<FakeConnection>(true);
    auto third = std::make_shared<FakeConnection>();
    const std::string firstKey = registry.Add(first);
    registry.Add(stuck);
    registry.Add(third);
    // 32 hex digits and 4 hyphens. In the 8-4-4-4-12 layout the third group starts at index 14,
    // and its first digit is the version.
    EXPECT_EQ(firstKey.size(), 36u);
    EXPECT_EQ(firstKey[14], '4');  // a version 4 UUID

    // The first broadcast finds `stuck` full, closes it and takes it out, so the second doesn't
    // try it again: one close and two connections left. The pages on either side of it miss
    // nothing.
    registry.Broadcast("one");
    registry.Broadcast("two");
    // Connections are handed finished frames, not the bare text.
    const std::vector<std::string> frames = {sockets::TextFrame("one"), sockets::TextFrame("two")};
    EXPECT_EQ(first->received, frames);
    EXPECT_EQ(third->received, frames);
    EXPECT_EQ(stuck->closed, 1);
    EXPECT_EQ(registry.size(), 2u);

    // Its read loop ending later finds it gone: no second close.
    registry.Remove(stuck.get());
    EXPECT_EQ(stuck->closed, 1);

    // A failed write closes and removes in one step. The repeated call finds no such connection
    // and changes nothing; the test's own pointer keeps the object alive, so its count can still
    // be read.
    registry.WriteFailed(first.get(), "broken pipe");
    EXPECT_EQ(first->closed, 1);
    EXPECT_EQ(registry.size(), 1u);
    registry.WriteFailed(first.get(), "broken pipe");
    EXPECT_EQ(first->closed, 1);
}

TEST(Frame, LengthForms) {
    // 0x81 is a final text frame, 0x02 the length. The literal is split because "a" and "b" are
    // hex digits and would be read as part of the \x02 escape.
    EXPECT_EQ(sockets::TextFrame("ab"), std::string("\x81\x02"
                                                    "ab",
                                                    4));
    // 125 is the largest length that fits the second byte itself; 126 and 127 there announce 16
    // and 64 bits of length.
    EXPECT_EQ(sockets::TextFrame(std::string(125, 'x')).substr(0, 2), "\x81\x7d");
    // The size is given because the literal holds a zero byte, at which a plain C string would
    // end.
    EXPECT_EQ(sockets::TextFrame(std::string(126, 'x')).substr(0, 4),
              std::string("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(sockets::TextFrame(std::string(65535, 'x')).substr(0, 4), "\x81\x7e\xff\xff");
    const std::string big = sockets::TextFrame(std::string(65536, 'x'));
    // 65536 is 0x10000, one more than 16 bits hold: eight bytes, highest first, with the 1 third
    // from the end. The header is then 10 bytes.
    EXPECT_EQ(big.substr(0, 10), std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10));
    EXPECT_EQ(big.size(), 65536u + 10);
}

// Headers as the handshake code asks for them. A missing one reads as an empty string, and names
// are matched letter for letter, so a table must spell them as the code does. The map is moved
// into the function, which may outlive the caller's temporary.
sockets::HeaderLookup Lookup(std::map<std::string, std::string> headers) {
    return [headers = std::move(headers)](std::string_view name) {
        auto it = headers.find(std::string(name));
        return it == headers.end() ? std::string() : it->second;
    };
}

// A complete, valid upgrade request, from which the cases take away or change one thing. An empty
// `origin` leaves the header out instead of sending it empty.
std::map<std::string, std::string> Upgrade(std::string origin) {
    std::map<std::string, std::string> headers = {
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.empty()) {
        headers["Origin"] = origin;
    }
    return headers;
}

TEST(Handshake, UpgradeChecks) {
    struct Case {
        std::string what;
        std::string method;
        std::map<std::string, std::string> headers;
        int status;  // 0: accepted
    };
    // Takes the headers by value, as `with` does, so each case edits its own copy.
    auto without = [](std::map<std::string, std::string> h, const std::string& name) {
        h.erase(name);
        return h;
    };
    auto with = [](std::map<std::string, std::string> h, const std::string& name,
                   const std::string& value) {
        h[name] = value;
        return h;
    };
    // A wrong origin gives 403, a wrong method 405 and a malformed upgrade 400. Letter case in an
    // origin doesn't count but a port does, and a request without an origin is let through here.
    const Case cases[] = {
        {"admitted origin", "GET", Upgrade("https://kelvarn.example"), 0},
        {"origin in other letter case", "GET", Upgrade("HTTPS://Kelvarn.Example"), 0},
        {"no origin", "GET", Upgrade(""), 0},
        {"foreign origin", "GET", Upgrade("https://evil.example"), 403},
        {"origin with a port", "GET", Upgrade("https://kelvarn.example:8443"), 403},
        {"plain GET", "GET", {}, 400},
        {"no Upgrade header", "GET", without(Upgrade(""), "Upgrade"), 400},
        {"POST", "POST", Upgrade(""), 405},
        {"version 8", "GET", with(Upgrade(""), "Sec-WebSocket-Version", "8"), 400},
        {"short key", "GET", with(Upgrade(""), "Sec-WebSocket-Key", "abc"), 400},
    };
    for (const auto& c : cases) {
        const auto refusal = sockets::CheckUpgrade(c.method, Lookup(c.headers));
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what;
    }
}

TEST(Handshake, CrossOriginHeaders) {
    const auto admitted =
        sockets::allowLocalSite(Lookup({{"Origin", "https://account.kelvarn.example"}}));
    ASSERT_EQ(admitted.size(), 5u);
    // The caller's origin is repeated back, not "*": the answer is for that site alone.
    EXPECT_EQ(admitted[0], (std::pair<std::string, std::string>{
                               "Access-Control-Allow-Origin", "https://account.kelvarn.example"}));
    EXPECT_EQ(admitted[4].first, "Vary");
    const auto absent = sockets::allowLocalSite(Lookup({}));
    EXPECT_EQ(absent[0].second, "*");
    // A foreign origin gets no permission header, so the browser keeps the answer from the page.
    // Vary is still sent, so that a cache doesn't reuse this answer for another origin.
    const auto foreign = sockets::allowLocalSite(Lookup({{"Origin", "https://evil.example"}}));
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0], (std::pair<std::string, std::string>{"Vary", "Origin"}));
    const auto upgrade = sockets::localHeaders(Lookup({}));
    EXPECT_EQ(upgrade.size(), 3u);
}

TEST(Handshake, HostMustNameTheLaunchersOwnEndpoint) {
    // The whole value has to match, port included: a longer name that starts with the right one, a
    // trailing dot or a second host is refused. Only letter case is free.
    const std::pair<std::string, bool> hosts[] = {
        {"127.0.0.1:17580", true},
        {"localhost:17580", true},
        {"LocalHost:17580", true},
        {"[::1]:17580", true},
        {"", false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:17581", false},
        {"evil.example:17580", false},
        {"localhost.:17580", false},
        {"127.0.0.1:17580.evil.example", false},
        {"127.0.0.1:17580, evil.example:17580", false},  // two Host headers
    };
    for (const auto& [host, admitted] : hosts) {
        // The empty row stands for a request with no Host header at all.
        const auto refusal = sockets::CheckHost(
            Lookup(host.empty() ? std::map<std::string, std::string>{}
                                : std::map<std::string, std::string>{{"Host", host}}));
        EXPECT_EQ(!refusal, admitted) << host;
        if (refusal) {
            EXPECT_EQ(refusal->status, 403) << host;
        }
    }
}

TEST(Handshake, TheConnectingUserDecides) {
    using platform::SocketOwner;
    struct Case {
        SocketOwner owner;
        std::string origin;
        bool admitted;
        bool noted;  // admitted on its origin alone, with a log line saying so
    };
    // The origin matters only when the owner is unknown: this user is admitted without one, and
    // another user is refused even with a good one.
    const Case cases[] = {
        {SocketOwner::thisUser, "", true, false},
        {SocketOwner::thisUser, "https://kelvarn.example", true, false},
        {SocketOwner::otherUser, "", false, false},
        {SocketOwner::otherUser, "https://kelvarn.example", false, false},
        {SocketOwner::unknown, "", false, false},
        {SocketOwner::unknown, "https://kelvarn.example", true, true},
    };
    for (const auto& c : cases) {
        const auto decision =
            sockets::CheckCaller({c.owner, "the table says nothing"}, Lookup(Upgrade(c.origin)));
        const std::string what = std::to_string(static_cast<int>(c.owner)) + " " + c.origin;
        EXPECT_EQ(!decision.refusal, c.admitted) << what;
        EXPECT_EQ(!decision.note.empty(), c.noted) << what;
        if (decision.refusal) {
            EXPECT_EQ(decision.refusal->status, 403) << what;
        }
        if (c.owner == SocketOwner::unknown) {
            // The reason given for the owner must reach whoever reads the outcome, in the
            // refusal's text or in the note.
            EXPECT_NE((decision.refusal ? decision.refusal->error : decision.note)
                          .find("the table says nothing"),
                      std::string::npos)
                << what;
        }
    }
}

using sockets::EndOf;

// Connections this process makes to itself belong to its own user; an end
// that nothing holds has no owner the system could name.
TEST(SocketOwner, OwnConnectionsAreThisUsersAndUnusedEndsUnknown) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    net::io_context io;
    for (const net::ip::address& loopback : {net::ip::address(net::ip::address_v4::loopback()),
                                             net::ip::address(net::ip::address_v6::loopback())}) {
        tcp::acceptor acceptor(io);
        boost::system::error_code ec;
        // The error_code form doesn't throw, so a missing IPv6 can be told from a real failure: on
        // IPv4 any error fails the test.
        acceptor.open(tcp::endpoint(loopback, 0).protocol(), ec);
        if (!ec) {
            // Port 0 lets the system choose a free one, which local_endpoint() then reports.
            acceptor.bind({loopback, 0}, ec);
        }
        if (ec && loopback.is_v6()) {
            continue;  // a machine without IPv6
        }
        ASSERT_FALSE(ec) << ec.message();
        acceptor.listen();
        tcp::socket client(io);
        // Connecting before accepting works on one thread: the system completes the connection
        // from the listen queue.
        client.connect(acceptor.local_endpoint());
        tcp::socket served = acceptor.accept();

        // Both ends are seen from the accepting side, so the remote end is the client's socket,
        // the one whose owner is asked for.
        const platform::SocketOwnerAnswer owner = platform::OwnerOfRemoteEnd(
            EndOf(served.remote_endpoint()), EndOf(served.local_endpoint()));
        if (owner.why == "the TCP table names no process for the connecting socket") {
            // Wine's TCP table names no process for any socket, its own included.
            std::cout << "the TCP table names no owners here: " << loopback << "\n";
        } else {
            EXPECT_EQ(owner.owner, platform::SocketOwner::thisUser)
                << loopback << ": " << owner.why;
        }

        tcp::endpoint nobody = client.local_endpoint();
        // The port next to the client's, which has no connection to this acceptor: 50000 becomes
        // 50001. 65535 goes to 1, since one more would wrap to 0.
        nobody.port(static_cast<unsigned short>(nobody.port() == 65535 ? 1 : nobody.port() + 1));
        const platform::SocketOwnerAnswer unused =
            platform::OwnerOfRemoteEnd(EndOf(nobody), EndOf(served.local_endpoint()));
        EXPECT_EQ(unused.owner, platform::SocketOwner::unknown) << loopback;
        EXPECT_FALSE(unused.why.empty()) << loopback;
    }
}

// The second half of the answer on Windows: a process's user against ours.
TEST(SocketOwner, ThisProcessIsThisUsersAndAMissingOneUnknown) {
    EXPECT_EQ(platform::OwnerOfProcess(platform::CurrentProcessId()).owner,
              platform::SocketOwner::thisUser);
    // Process id 0 is no ordinary process, so its user can't be named.
    EXPECT_EQ(platform::OwnerOfProcess(0).owner, platform::SocketOwner::unknown);
}

}  // namespace
