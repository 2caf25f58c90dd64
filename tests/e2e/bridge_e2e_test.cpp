// The bridge as a page and a browser meet it: the dispatcher's replies and
// silences, broadcast to several pages, pages that go away, the origin check,
// the plain HTTP answers, log files and the single-instance rule.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "launcher_process.h"
#include "page_client.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The reply to the bare text undefined. Later tests send that text as a probe: this reply shows
// that a page is still served, or that nothing was sent ahead of it.
const std::string kEmptyCommand = R"({"command":"error","message":"Вы прислали пустую команду"})";
const std::string kBadJson = R"({"command":"error","message":"Ошибка чтения json запроса"})";

// Every test gets its own launcher, running before the test body begins. Pages are locals of the
// body, so they are destroyed before the launcher is.
class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { launcher.Start(); }
    e2e::LauncherProcess launcher;
};

TEST_F(Bridge, DispatcherRepliesAndSilences) {
    e2e::PageClient page;
    // Only the exact, unquoted text counts as an empty command. With quotes or a leading space it
    // goes to the JSON reader, which also refuses valid JSON that is not an object, a command that
    // is not a string, and anything after the first complete value.
    const std::pair<std::string, std::string> answered[] = {
        {"undefined", kEmptyCommand},
        {"\"undefined\"", kBadJson},
        {" undefined", kBadJson},
        {"", kBadJson},
        {"[]", kBadJson},
        {R"({"command":5})", kBadJson},
        {R"({"command":"a"} {})", kBadJson},
    };
    for (const auto& [message, reply] : answered) {
        page.Send(message);
        EXPECT_EQ(page.Receive(), reply) << message;
    }
    // No answer at all: each is followed by a message that is answered, and
    // that answer must be the next one to arrive.
    const std::string silent[] = {
        "{}",
        "null",
        R"({"command":""})",
        R"({"command":"abcd"})",
        R"({"command":"abcdefghijklmnopqrstuvwxyz0"})",
        R"({"command":"notCommand"})",
        R"({"command":"GETSTATUSX"})",
    };
    for (const auto& message : silent) {
        page.Send(message);
        // If the message before it had been answered with any other text, that text would be
        // received here in place of the marker's reply.
        page.Send("undefined");
        EXPECT_EQ(page.Receive(), kEmptyCommand) << message;
    }
    // A binary message is dispatched like a text one.
    page.SendBinary("undefined");
    EXPECT_EQ(page.Receive(), kEmptyCommand);
}

TEST_F(Bridge, CommandsRunByTheirExactNameWhateverTheMemberCase) {
    e2e::PageClient page;
    const std::string status =
        R"({"command":"status","status":0,"boot":null,"loaded":0,"filesTotal":0,"bytesLoaded":0,"bytesTotal":0,"bytesPerSecond":0,"secondsLeft":0})";
    // Each getStatus answer is throttled: the sends are spaced past its window.
    for (const std::string message :
         {R"({"command":"getStatus","unknownMember":[1,2]})", R"({"Command":"getStatus"})"}) {
        page.Send(message);
        EXPECT_EQ(page.Receive(), status) << message;
        std::this_thread::sleep_for(150ms);
    }
    page.Send(R"({"command":"GETSTATUS"})");
    page.Send(R"({"command":"getVersionLauncher"})");
    EXPECT_EQ(page.Receive(), R"({"command":"getVersionLauncher","version":8})");
}

// Sends two status requests and a malformed message; counts the status
// answers among what arrives up to the malformed message's reply and shortly
// after it (status answers keep their order among themselves, not against the
// dispatcher's replies).
int StatusAnswersToTwoRequests(e2e::PageClient& page) {
    page.Send(R"({"command":"getStatus"})");
    page.Send(R"({"command":"getStatus"})");
    page.Send("undefined");
    int answers = 0;
    bool replied = false;
    while (const std::optional<std::string> message = page.Receive(replied ? 300ms : 10s)) {
        if (*message == kEmptyCommand) {
            replied = true;
        } else {
            EXPECT_THAT(*message, HasSubstr(R"("command":"status")"));
            ++answers;
        }
    }
    EXPECT_TRUE(replied);
    return answers;
}

TEST_F(Bridge, TwoStatusRequestsWithinTheWindowGetOneAnswer) {
    e2e::PageClient page;
    // A launcher descheduled between the two reads for a whole window answers
    // both; one that never drops the second never passes a trial.
    int answers = 0;
    for (int trial = 0; trial < 5 && answers != 1; ++trial) {
        std::this_thread::sleep_for(150ms);
        answers = StatusAnswersToTwoRequests(page);
        EXPECT_GE(answers, 1);
    }
    EXPECT_EQ(answers, 1);
}

TEST_F(Bridge, EveryPageReceivesEveryBroadcast) {
    e2e::PageClient first, second, third;
    // One page asks and all three are answered, the sender included: replies go to every connected
    // page, not just to the one that sent the command.
    second.Send("undefined");
    for (auto* page : {&first, &second, &third}) {
        EXPECT_EQ(page->Receive(), kEmptyCommand);
    }
}

TEST_F(Bridge, PagesThatGoAwayAreDroppedAndTheOthersStillServed) {
    e2e::PageClient stays, vanishes, closes;
    vanishes.Vanish();
    closes.Close();
    // Both read loops log their end; the registry no longer holds them.
    ASSERT_TRUE(launcher.WaitForLog("server.cpp", 10s));
    // The wait above returns at the first matching line, which may belong to either page; this
    // gives the other read loop time to end as well.
    std::this_thread::sleep_for(200ms);
    // Each reply is a broadcast, so a departed page still registered would be written to again on
    // every round and could leave a send error in the log.
    for (int i = 0; i < 3; ++i) {
        stays.Send("undefined");
        EXPECT_EQ(stays.Receive(), kEmptyCommand);
    }
    const std::string log = launcher.LogFiles().at(0);
    EXPECT_THAT(log, Not(HasSubstr("Ошибка при отправке")));
}

TEST_F(Bridge, ForeignOriginIsRefusedAndAbsentOriginAdmitted) {
    EXPECT_THROW(e2e::PageClient("https://evil.example"), std::exception);
    EXPECT_TRUE(launcher.WaitForLog("Ошибка при отправке сообщения клиенту: ", 5s));
    const std::string refusal = e2e::HttpExchange(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Origin: https://evil.example\r\n\r\n");
    EXPECT_THAT(refusal, HasSubstr("HTTP/1.1 403 Forbidden"));
    EXPECT_THAT(refusal, HasSubstr("Sec-Websocket-Version: 13"));
    EXPECT_THAT(refusal, HasSubstr("Vary: Origin"));
    EXPECT_THAT(refusal, Not(HasSubstr("Access-Control-Allow-Origin")));

    if (launcher.underWine()) {
        // Wine's TCP table names no Windows process for a Linux program.
        EXPECT_THROW(e2e::PageClient(""), std::exception);
        EXPECT_TRUE(launcher.WaitForLog("the connection's user is unknown (", 5s));
        return;
    }
    e2e::PageClient noOrigin("");
    noOrigin.Send("undefined");
    EXPECT_EQ(noOrigin.Receive(), kEmptyCommand);
}

std::string Handshake(std::string_view host, std::string_view origin) {
    std::string request = "GET /ws HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) {
        request += "Origin: " + std::string(origin) + "\r\n";
    }
    return request + "\r\n";
}

// The status line the launcher answers `request` with, sent by a child
// process running as user `uid`. Only system calls in the child: it is the
// fork of a process with threads.
std::string StatusLineAsUser(uid_t uid, const std::string& request) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        char answer[512] = "no answer";
        ssize_t size = 9;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(17580);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket belongs to whoever made it: made after the change of user.
        int socket = -1;
        if (::setgid(uid) == 0 && ::setuid(uid) == 0 &&
            (socket = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
            ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(socket, request.data(), request.size()) ==
                static_cast<ssize_t>(request.size())) {
            size = ::read(socket, answer, sizeof answer);
        }
        (void)!::write(channel[1], answer, size > 0 ? static_cast<std::size_t>(size) : 0);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char block[512];
    for (ssize_t got; (got = ::read(channel[0], block, sizeof block)) > 0;) {
        answer.append(block, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(Bridge, AnotherUsersProgramsAndForeignHostsAreRefused) {
    const std::string switching = "HTTP/1.1 101 Switching Protocols";
    const std::string refused = "HTTP/1.1 403 Forbidden";
    struct Case {
        std::string what;
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"a foreign host", Handshake("evil.example:17580", e2e::kSiteOrigin), refused},
        {"a foreign host, no origin", Handshake("evil.example:17580", ""), refused},
        {"the launcher's address on another port", Handshake("127.0.0.1:80", ""), refused},
        {"no port", Handshake("127.0.0.1", ""), refused},
        {"a preflight for a foreign host",
         "OPTIONS /ws HTTP/1.1\r\nHost: evil.example:17580\r\nOrigin: " +
             std::string(e2e::kSiteOrigin) + "\r\n\r\n",
         refused},
        {"localhost", Handshake("localhost:17580", e2e::kSiteOrigin), switching},
        {"the IPv6 loopback", Handshake("[::1]:17580", e2e::kSiteOrigin), switching},
        {"this user, no origin", Handshake("127.0.0.1:17580", ""),
         launcher.underWine() ? refused : switching},
    };
    for (const auto& c : cases) {
        const std::string answer = e2e::HttpExchange(c.request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.what;
    }
    EXPECT_TRUE(launcher.WaitForLog("request host not allowed: \"evil.example:17580\"", 5s));

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another user needs root to start";
    }
    // Under Wine the TCP table names no Windows process for a Linux program:
    // its user is unknown, and only a page of an admitted origin gets in.
    const uid_t nobody = 65534;
    EXPECT_EQ(StatusLineAsUser(nobody, Handshake("127.0.0.1:17580", "")), refused);
    EXPECT_EQ(StatusLineAsUser(nobody, Handshake("127.0.0.1:17580", e2e::kSiteOrigin)),
              launcher.underWine() ? switching : refused);
    EXPECT_TRUE(launcher.WaitForLog(launcher.underWine()
                                        ? "): admitted for its Origin \"https://kelvarn.example\""
                                        : "websocket: the connection comes from another user of "
                                          "this machine",
                                    5s));
    for (const std::string& log : launcher.LogFiles()) {
        EXPECT_THAT(log, Not(HasSubstr("65534")));
        EXPECT_THAT(log, Not(HasSubstr("nobody")));
    }
}

// What a page sends reaches the log as one line of its own, cut when long.
TEST_F(Bridge, PageTextIsOneLogLineAndCutWhenLong) {
    e2e::PageClient page;
    const std::string forged = "2026/01/01 00:00:00 forged.cpp:1: forged line";
    page.Send(R"({"command":"getDirectory","dirname":"folder\n)" + forged + R"("})");
    const std::string huge(1000 * 1024, 'h');
    page.Send(R"({"command":"getDirectory","dirname":")" + huge + R"("})");
    ASSERT_TRUE(launcher.WaitForLog("folder\\n" + forged, 5s));
    ASSERT_TRUE(launcher.WaitForLog(" more bytes cut]", 5s));
    for (const std::string& log : launcher.LogFiles()) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line of its own";
            EXPECT_LE(line.size(), 4096u + 200) << line.substr(0, 100);
        }
    }
}

TEST_F(Bridge, PlainHttpAnswers) {
    const std::string preflight = e2e::HttpExchange(
        "OPTIONS /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nOrigin: "
        "https://account.kelvarn.example\r\n\r\n");
    EXPECT_THAT(preflight, HasSubstr("HTTP/1.1 204 No Content"));
    EXPECT_THAT(preflight,
                HasSubstr("Access-Control-Allow-Origin: https://account.kelvarn.example"));
    EXPECT_THAT(preflight, HasSubstr("Access-Control-Allow-Private-Network: true"));
    EXPECT_THAT(preflight, HasSubstr("Access-Control-Allow-Methods: GET, OPTIONS"));
    EXPECT_THAT(preflight, HasSubstr("Access-Control-Allow-Headers: *"));
    EXPECT_THAT(preflight, HasSubstr("Vary: Origin"));
    EXPECT_THAT(preflight, Not(HasSubstr("Content-Length")));

    const std::string foreign = e2e::HttpExchange(
        "OPTIONS /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nOrigin: https://evil.example\r\n\r\n");
    EXPECT_THAT(foreign, HasSubstr("HTTP/1.1 204 No Content"));
    EXPECT_THAT(foreign, HasSubstr("Vary: Origin"));
    EXPECT_THAT(foreign, Not(HasSubstr("Access-Control")));

    const std::string noOrigin =
        e2e::HttpExchange("OPTIONS /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\n\r\n");
    EXPECT_THAT(noOrigin, HasSubstr("Access-Control-Allow-Origin: *"));

    for (const std::string path : {"/", "/ws/", "/WS", "/index.html"}) {
        const std::string answer = e2e::HttpExchange("GET " + path +
                                                     " HTTP/1.1\r\nHost: 127.0.0.1:17580\r\n"
                                                     "Origin: https://kelvarn.example\r\n\r\n");
        EXPECT_THAT(answer, HasSubstr("HTTP/1.1 404 Not Found")) << path;
        EXPECT_THAT(answer, HasSubstr("404 page not found")) << path;
        EXPECT_THAT(answer, Not(HasSubstr("Access-Control"))) << path;
        EXPECT_THAT(answer, Not(HasSubstr("Vary"))) << path;
    }

    const std::string notUpgrade =
        e2e::HttpExchange("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\n\r\n");
    EXPECT_THAT(notUpgrade, HasSubstr("HTTP/1.1 400 Bad Request"));
    const std::string post = e2e::HttpExchange(
        "POST /ws HTTP/1.1\r\nHost: 127.0.0.1:17580\r\nConnection: Upgrade\r\nUpgrade: "
        "websocket\r\n"
        "Content-Length: 0\r\n\r\n");
    EXPECT_THAT(post, HasSubstr("HTTP/1.1 405 Method Not Allowed"));
}

TEST_F(Bridge, LogLinesHaveTheirFormat) {
    ASSERT_TRUE(launcher.WaitForLog("Лаунчер запущен", 5s));
    const std::string log = launcher.LogFiles().at(0);
    // The source line is matched as any number, so edits to startup.cpp don't break the test; the
    // file name and the message are fixed.
    const std::regex line(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} startup\.cpp:\d+: Лаунчер запущен$)");
    std::istringstream lines(log);
    std::string text;
    bool found = false;
    while (std::getline(lines, text)) {
        // getline removes only the \n. A log with \r\n line ends would keep the \r, and
        // regex_match, which must cover the whole line, would fail.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        found = found || std::regex_match(text, line);
    }
    EXPECT_TRUE(found) << log;
    EXPECT_THAT(launcher.Stdout(), HasSubstr("Лаунчер запущен"));
}

TEST_F(Bridge, SecondInstanceLogsTheListenErrorAndEndsWithZero) {
    // The fixture's launcher already holds port 17580, so this one fails to listen, reports it and
    // still exits with 0.
    e2e::LauncherProcess second;
    second.StartDetached();
    EXPECT_EQ(second.WaitForExit(launcher.underWine() ? 60s : 15s), 0);
    EXPECT_THAT(second.Stdout(), HasSubstr("listen tcp 127.0.0.1:17580"));
    // The first one still serves.
    e2e::PageClient page;
    page.Send("undefined");
    EXPECT_EQ(page.Receive(), kEmptyCommand);
}

TEST_F(Bridge, NotReachableOnOtherAddresses) {
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0);
    int tried = 0;
    for (ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // A copy, so that setting the port leaves the system's list untouched.
        sockaddr_in address = *reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        address.sin_port = htons(17580);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << inet_ntoa(address.sin_addr);
        ::close(fd);
        ++tried;
    }
    ::freeifaddrs(interfaces);
    // With no address tried the loop has proved nothing, so the test is skipped instead of
    // passing. GTEST_SKIP returns from the test, which is why the list is freed before it.
    if (tried == 0) {
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    }
}

// Must run before the launcher starts, which reads the file then. The temporary stream is closed
// at the end of its statement, so the file is complete on return. The address goes in unescaped
// and must hold no quotes or backslashes.
void WriteGatewayConfig(const std::filesystem::path& dataFolder, const std::string& gateway) {
    std::filesystem::create_directories(dataFolder);
    std::ofstream(dataFolder / "config.json") << R"({"gatewayUrl": ")" << gateway << "\"}\n";
}

// Every click on a "web-launcher:" link starts a launcher while one runs: such
// a second one must end at once, with 0, without a tray, a settings read or a
// release check, and without crashing on its way out.
TEST(BridgeStarts, SecondInstancesStartNothingAndAllEndWithZero) {
    testing_support::HttpServer gateway;
    e2e::LauncherProcess first;
    WriteGatewayConfig(first.dataFolder(), gateway.url(""));
    first.Start();
    // The gateway is configured for real and the first launcher runs its
    // release check at start; a test build has no release key, so the check
    // says so and asks nobody.
    const std::string checkLine = "Ключ подписи релизов не задан";
    const auto deadline = std::chrono::steady_clock::now() + (first.underWine() ? 60s : 15s);
    while (first.Stdout().find(checkLine) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_THAT(first.Stdout(), HasSubstr(checkLine));

    e2e::LauncherProcess second;
    // Under Wine both share one data folder, which a new process object empties.
    WriteGatewayConfig(second.dataFolder(), gateway.url(""));
    constexpr int kStarts = 50;
    for (int i = 0; i < kStarts; ++i) {
        second.StartDetached();
        ASSERT_EQ(second.WaitForExit(second.underWine() ? 60s : 15s), 0)
            << "start " << i << ", what the starts wrote:\n"
            << second.Stdout();
    }
    EXPECT_EQ(gateway.TotalRequests(), 0u);
    const std::string out = second.Stdout();
    std::size_t listenLines = 0;
    for (std::size_t at = out.find("listen tcp 127.0.0.1:17580: bind: "); at != std::string::npos;
         at = out.find("listen tcp 127.0.0.1:17580: bind: ", at + 1)) {
        ++listenLines;
    }
    EXPECT_EQ(listenLines, static_cast<std::size_t>(kStarts)) << out;
    EXPECT_THAT(out, Not(HasSubstr("Лаунчер запущен")));
    EXPECT_THAT(out, Not(HasSubstr(checkLine)));
    // The first one still serves.
    e2e::PageClient page;
    page.Send("undefined");
    EXPECT_EQ(page.Receive(), kEmptyCommand);
}

TEST(BridgeStarts, TwoStartsLeaveTwoLogFiles) {
    e2e::LauncherProcess launcher;
    launcher.Start();
    // Frees the port: with the first launcher still running, the next start would end as a second
    // instance.
    launcher.Kill();
    launcher.Start();
    ASSERT_TRUE(launcher.WaitForLog("Лаунчер запущен", 5s));
    launcher.Kill();
    const auto logs = launcher.LogFiles();
    ASSERT_EQ(logs.size(), 2u);
    std::error_code ec;
    std::vector<std::string> names;
    // With an error code given, a missing folder yields an empty range instead of an exception,
    // and the size check below then fails.
    for (const auto& entry :
         std::filesystem::directory_iterator(launcher.dataFolder() / "log", ec)) {
        names.push_back(entry.path().filename().string());
        // The number has no leading zeros: log_0.log and log_12.log match, log_07.log does not.
        EXPECT_TRUE(std::regex_match(names.back(), std::regex(R"(log_[1-9]\d*\.log|log_0\.log)")))
            << names.back();
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
}

}  // namespace
