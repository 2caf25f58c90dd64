// The WebSocket protocol's edge cases as a conformance suite checks them, and
// the endpoint's caps: each broken or oversized input fails its own
// connection as RFC 6455 requires, and the other pages keep being served.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "launcher_process.h"
#include "page_client.h"
#include "raw_page.h"

namespace {

using namespace std::chrono_literals;
using e2e::RawPage;

const std::string kEmptyCommand = R"({"command":"error","message":"Вы прислали пустую команду"})";
constexpr std::size_t kMessageCap = 1024 * 1024;

// Frame heads: FIN and opcode.
constexpr unsigned char kText = 0x81, kBinary = 0x82, kClose = 0x88, kPing = 0x89;
constexpr unsigned char kTextStart = 0x01, kContinuation = 0x00, kLastContinuation = 0x80;

std::string CloseWith(int code) {
    return RawPage::Frame(
        kClose, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
}

class Protocol : public ::testing::Test {
  protected:
    void SetUp() override { launcher.Start(); }

    // Another page still gets a broadcast.
    void ExpectOthersServed(e2e::PageClient& other, const std::string& name) {
        other.Send("undefined");
        EXPECT_EQ(other.Receive(), kEmptyCommand) << name;
    }

    e2e::LauncherProcess launcher;
};

TEST_F(Protocol, BrokenFramesFailTheirConnectionWithTheRightCode) {
    struct Case {
        std::string name;
        std::string bytes;
        int code;
    };
    const std::string half(kMessageCap / 2 + 1, 'x');
    const std::vector<Case> cases = {
        {"ping with a 126-byte payload", RawPage::Frame(kPing, std::string(126, 'p')), 1002},
        {"reserved opcode 3", RawPage::Frame(0x83, "x"), 1002},
        {"reserved control opcode 11", RawPage::Frame(0x8B, "x"), 1002},
        {"reserved bits set", RawPage::Frame(0x80 | 0x40 | 0x1, "x"), 1002},
        {"fragmented ping", RawPage::Frame(0x09, "a") + RawPage::Frame(kLastContinuation, "b"),
         1002},
        {"continuation without a start", RawPage::Frame(kLastContinuation, "x"), 1002},
        {"new message inside a fragmented one",
         RawPage::Frame(kTextStart, "un") + RawPage::Frame(kText, "defined"), 1002},
        {"close code 999", CloseWith(999), 1002},
        {"close code 1005", CloseWith(1005), 1002},
        {"close code 1006", CloseWith(1006), 1002},
        {"close code 2000", CloseWith(2000), 1002},
        {"close with a one-byte payload", RawPage::Frame(kClose, "\x03"), 1002},
        {"unmasked client frame", RawPage::Frame(kText, "undefined", false), 1002},
        {"invalid UTF-8 in a text frame", RawPage::Frame(kText, "\xce\xba\xff"), 1007},
        // A broken close frame is a protocol error (failing with either code is allowed).
        {"invalid UTF-8 in a close reason", RawPage::Frame(kClose, "\x03\xe8\xff"), 1002},
        {"message over the cap", RawPage::Frame(kBinary, std::string(kMessageCap + 1, 'x')), 1009},
        {"fragments over the cap",
         RawPage::Frame(0x02, half) + RawPage::Frame(kLastContinuation, half), 1009},
    };
    e2e::PageClient other;
    for (const Case& c : cases) {
        RawPage page;
        (void)page.Write(c.bytes);  // the launcher may fail the connection before it has read all
        EXPECT_EQ(page.CloseCode(), c.code) << c.name;
        EXPECT_TRUE(page.Ended()) << c.name;
        ExpectOthersServed(other, c.name);
    }
}

TEST_F(Protocol, ControlFramesAreAnsweredAndInterleaveWithFragments) {
    RawPage page;
    // A ping with the largest payload allowed gets it back in a pong.
    ASSERT_TRUE(page.Write(RawPage::Frame(kPing, std::string(125, 'p'))));
    auto pong = page.Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, std::string(125, 'p'));

    // A text message in three fragments with a ping between them: the pong
    // comes first, then the reply to the whole message.
    ASSERT_TRUE(page.Write(RawPage::Frame(kTextStart, "und") + RawPage::Frame(kPing, "between") +
                           RawPage::Frame(kContinuation, "efi") +
                           RawPage::Frame(kLastContinuation, "ned")));
    pong = page.Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "between");
    const auto reply = page.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x1);
    EXPECT_EQ(reply->payload, kEmptyCommand);

    // A message of exactly the cap is read whole (and is not a command).
    ASSERT_TRUE(page.Write(RawPage::Frame(kText, std::string(kMessageCap, ' '))));
    const auto bad = page.Next();
    ASSERT_TRUE(bad);
    EXPECT_THAT(bad->payload, testing::HasSubstr("Ошибка чтения json запроса"));

    // A valid close is answered with the same code.
    page.Write(CloseWith(1000));
    EXPECT_EQ(page.CloseCode(), 1000);
    EXPECT_TRUE(page.Ended());
}

TEST_F(Protocol, APeerThatPingsAndNeverReadsIsDroppedAlone) {
    e2e::PageClient other;
    RawPage flooder;
    // Pongs pile up for a page that doesn't read; past the send limit the
    // connection fails instead of growing without bound.
    const std::string ping = RawPage::Frame(kPing, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 1000; ++i) {
        burst += ping;
    }
    // Writing stops once the launcher has failed the connection (or stops
    // taking the pings).
    for (int round = 0; round < 400 && flooder.Write(burst); ++round) {
    }
    EXPECT_TRUE(flooder.Ended(30s));
    ExpectOthersServed(other, "after the ping flood");
}

TEST_F(Protocol, PagesPastTheCapAreAnswered503) {
    std::vector<std::unique_ptr<RawPage>> pages;
    for (int i = 0; i < 256; ++i) {
        pages.push_back(std::make_unique<RawPage>());
    }
    const std::string refused = e2e::HttpExchange(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nOrigin: " +
        std::string(e2e::kSiteOrigin) + "\r\n\r\n");
    EXPECT_THAT(refused, testing::StartsWith("HTTP/1.1 503"));
    // A place that frees up is taken again.
    pages.back()->Write(CloseWith(1000));
    EXPECT_TRUE(pages.back()->Ended());
    pages.pop_back();
    std::unique_ptr<e2e::PageClient> admitted;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        try {
            admitted = std::make_unique<e2e::PageClient>();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);  // the launcher is still letting the page go
        }
    }
    ASSERT_TRUE(admitted);
    ExpectOthersServed(*admitted, "the page that took the free place");
}

TEST_F(Protocol, AClientThatSendsNoRequestIsDropped) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(17580);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Half a request, then silence.
    ::send(client, "GET /ws HTTP/1.1\r\n", 18, MSG_NOSIGNAL);
    pollfd ready{client, POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    char byte;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);  // closed, with no answer
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    ::close(client);
}

TEST_F(Protocol, AcceptFailuresBackOffAndAreLoggedOncePerBurst) {
    if (launcher.underWine()) {
        GTEST_SKIP() << "the descriptor limit is set on the native launcher";
    }
    int open = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(launcher.pid()) + "/fd").c_str())) {
        while (::readdir(dir) != nullptr) {
            ++open;
        }
        ::closedir(dir);
    }
    // The launcher runs out of descriptors a few connections from now; the
    // connections after those wait in the listen queue, so accept fails
    // again and again.
    rlimit before{};
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit limit{static_cast<rlim_t>(open + 4), before.rlim_max};
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(17580);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        clients.push_back(client);
    }
    ASSERT_TRUE(launcher.WaitForLog("http: Accept error", 10s));
    std::this_thread::sleep_for(2s);  // a burst of failures, each retried after a pause
    const auto lines = [&] {
        std::size_t count = 0;
        for (const std::string& log : launcher.LogFiles()) {
            for (auto at = log.find("http: Accept error"); at != std::string::npos;
                 at = log.find("http: Accept error", at + 1)) {
                ++count;
            }
        }
        return count;
    };
    // About eight failed accepts in those 2 s, one line for their burst; a
    // descriptor the launcher frees for a moment (its log, a file it reads)
    // lets one accept through and may begin a second burst on a busy machine.
    EXPECT_GE(lines(), 1u);
    EXPECT_LE(lines(), 2u);
    for (int client : clients) {
        ::close(client);
    }
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    // Served again once descriptors are free.
    std::unique_ptr<e2e::PageClient> page;
    for (int attempt = 0; attempt < 50 && !page; ++attempt) {
        try {
            page = std::make_unique<e2e::PageClient>();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(page);
    ExpectOthersServed(*page, "after the burst");
}

}  // namespace
