// The HTTP client and the digests against real peers: the local test HTTP
// server, and digests of published test vectors; the file services on paths
// past the classic Windows limit, and the long-path form itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#define BOOST_PROCESS_USE_STD_FS
// Boost.Process's Windows pipes use error codes without including them.
#include <boost/system/error_code.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/system.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using namespace std::chrono_literals;

// One run of Fetch as the tests see it: the result of the request, the body bytes that came, and
// how often the head handler ran.
struct Fetched {
    // Starts as an error, so a Fetched that no request has filled reads as a failure and not as an
    // empty success.
    Result<platform::HttpHead> head = Status::Error("not run");
    std::string body;
    int headCalls = 0;
};

// Runs one request to its end and gathers what the two handlers receive. Both lambdas write into
// the local by reference, which works because HttpGet has finished with them by the time it
// returns its result. With wantBody false the head handler answers false, which declines the body.
Fetched Fetch(std::string_view url, platform::HttpOptions options = {}, bool wantBody = true) {
    Fetched fetched;
    fetched.head = platform::HttpGet(
        url,
        [&](const platform::HttpHead&) {
            // Counted, not just noted, so that a test can tell a handler run once for the final
            // response from one run again for a redirect, or not run at all.
            ++fetched.headCalls;
            return wantBody;
        },
        [&](std::string_view piece) {
            // The body may come in many pieces, so they are joined in order of arrival. Returning
            // true asks for the next one; BodyHandlerCanAbort shows what false does.
            fetched.body.append(piece);
            return true;
        },
        options);
    return fetched;
}

// Builds text in which a lost, doubled or swapped piece is likely to show. The step of 7 walks
// through the alphabet (a, h, o, ...), and i / 251 shifts it by one letter after each 251 bytes:
// at 251 the sum is 1757 + 1, which gives 'q' where the plain step would give 'p'. The text
// repeats after 251 * 26 = 6526 bytes and not after 26.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return text;
}

TEST(HttpClient, ServesFilesWithLengthAndStatus) {
    testing_support::TempFolder root;
    // 3145745 bytes, so the body spans many reads and the 17 odd bytes leave a short last piece.
    const std::string big = Pattern(3 * 1024 * 1024 + 17);
    testing_support::WriteFile(root.path() / "sub" / "big.bin", big);
    testing_support::WriteFile(root.path() / "empty.txt", "");
    HttpServer server(root.path());

    Fetched file = Fetch(server.url("/sub/big.bin"));
    ASSERT_TRUE(file.head) << file.head.error();
    EXPECT_EQ(file.head->status, 200);
    EXPECT_EQ(file.head->contentLength, big.size());
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two bodies of 3 MiB.
    EXPECT_TRUE(file.body == big);
    EXPECT_EQ(file.headCalls, 1);

    Fetched empty = Fetch(server.url("/empty.txt"));
    ASSERT_TRUE(empty.head) << empty.head.error();
    EXPECT_EQ(empty.head->status, 200);
    // A length of 0 must be present here. A missing length would not compare equal to 0, and
    // BodyWithoutLengthEndsAtClose checks that other case.
    EXPECT_EQ(empty.head->contentLength, 0u);
    EXPECT_EQ(empty.headCalls, 1);

    // A name that isn't there, a folder, and a path whose %2F stands for a slash: decoded, the
    // last reads /sub/../../empty.txt and climbs above the served root. The server has to answer
    // 404 to each.
    for (const char* missing : {"/nothing", "/sub", "/sub%2F..%2F..%2Fempty.txt"}) {
        Fetched fetched = Fetch(server.url(missing));
        ASSERT_TRUE(fetched.head) << missing;
        EXPECT_EQ(fetched.head->status, 404) << missing;
    }
    // One request per fetch: the client neither asks ahead for the head nor repeats a request,
    // even after a 404.
    EXPECT_EQ(server.RequestCount("/sub/big.bin"), 1u);
    EXPECT_EQ(server.RequestCount("/nothing"), 1u);
}

TEST(HttpClient, AsksForNoEncodingAndRevalidatesOnlyWhenTold) {
    HttpServer server;
    server.Route("/encoded", [](const HttpRequest&) {
        // The first two bytes are the mark of a gzip stream, but what follows is no gzip data. The
        // later comparison of the body therefore holds only if the client passes the bytes on
        // without unpacking them.
        HttpResponse response = HttpResponse::Text(200, "\x1f\x8b...");
        response.headers = {{"Content-Encoding", "gzip"}};
        return response;
    });
    server.Route("/identity", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, "plain");
        // The capital letter is deliberate input: the value has to be compared without regard to
        // case, and identity counts as no encoding.
        response.headers = {{"Content-Encoding", "Identity"}};
        return response;
    });
    platform::HttpOptions revalidating;
    revalidating.revalidate = true;
    // The order of these two fetches matters, because the header values checked at the end are
    // listed in the order of the requests.
    Fetched encoded = Fetch(server.url("/encoded"));
    Fetched identity = Fetch(server.url("/identity"), revalidating);
    ASSERT_TRUE(encoded.head && identity.head);
    EXPECT_TRUE(platform::HasContentEncoding(*encoded.head));
    EXPECT_FALSE(platform::HasContentEncoding(*identity.head));
    // The body is handed over as sent, never decoded.
    EXPECT_EQ(encoded.body, "\x1f\x8b...");
    // Each is also satisfied by an empty list. The two-element match on the next header is what
    // shows that both requests were recorded; there, a request without the header appears as an
    // empty string.
    EXPECT_THAT(server.HeaderValues("accept-encoding"), testing::Each("identity"));
    EXPECT_THAT(server.HeaderValues("cache-control"), testing::ElementsAre("", "no-cache"));
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalResponse) {
    HttpServer server;
    server.Route("/final", [](const HttpRequest&) { return HttpResponse::Text(200, "landed"); });
    // The two hops use the two forms a Location can take: this one gives a bare path, which the
    // client must resolve against the current host, and the first hop gives a full address.
    server.Route("/hop2", [](const HttpRequest&) { return HttpResponse::Redirect("/final", 307); });
    server.Route("/hop1", [&](const HttpRequest&) {
        return HttpResponse::Redirect(server.url("/hop2"), 301);
    });
    Fetched fetched = Fetch(server.url("/hop1"));
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.head->status, 200);
    // 6 is the length of "landed", so the length belongs to the last response and not to one of
    // the redirects.
    EXPECT_EQ(fetched.head->contentLength, 6u);
    EXPECT_EQ(fetched.body, "landed");
    EXPECT_THAT(server.Requests(), testing::ElementsAre("/hop1", "/hop2", "/final"));
}

TEST(HttpClient, StatusesOtherThan200AreAnswersNotFailures) {
    HttpServer server;
    server.Route("/gone", [](const HttpRequest&) { return HttpResponse::Text(500, "oops"); });
    // The body is declined in the head handler. That must still count as success: the caller gets
    // the status 500 with no body and no error, unlike an abort from the body handler.
    Fetched fetched = Fetch(server.url("/gone"), {}, /*wantBody=*/false);
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.head->status, 500);
    EXPECT_EQ(fetched.body, "");
    EXPECT_EQ(fetched.headCalls, 1);
}

TEST(HttpClient, BodyWithoutLengthEndsAtClose) {
    HttpServer server;
    const std::string body = Pattern(200 * 1024);
    server.Route("/stream", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, body);
        // Without a length the closing of the connection is the only sign that the body is
        // complete, so here a close is a normal end. In the "/cut" case of the next test it is a
        // failure, since bytes that were promised are missing.
        response.sendContentLength = false;
        return response;
    });
    Fetched fetched = Fetch(server.url("/stream"));
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    // The length is reported as absent rather than as 0, so a caller can tell an unknown size from
    // an empty body.
    EXPECT_FALSE(fetched.head->contentLength.has_value());
    EXPECT_TRUE(fetched.body == body);
}

TEST(HttpClient, TransportFailuresAreErrors) {
    HttpServer server;
    server.Route("/cut", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, Pattern(100000));
        // The head announces 100000 bytes and the connection ends after 1000, so the client has to
        // notice the shortfall.
        response.cutAfter = 1000;
        return response;
    });
    server.Route("/stall", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, Pattern(100000));
        response.pauseAfter = 10;  // until the server goes
        return response;
    });
    // Never nothing, always too little: 160 bytes a second.
    server.Route("/trickle", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, Pattern(100000));
        response.pieceSize = 16;
        response.pieceDelay = 100ms;
        return response;
    });
    platform::HttpOptions quick;
    // In 1.5 seconds the trickle brings about 240 bytes, so a check that merely asks whether
    // something arrived would let it run for 100000 / 160 = 625 seconds. The limit has to look at
    // the amount.
    quick.stallTimeout = 1500ms;
    unsigned short closedPort = 0;
    {
        HttpServer gone;
        // The inner server held this port and is gone at the end of the block, so a connection to
        // the port meets no listener.
        closedPort = gone.port();
    }
    for (const std::string& url : {server.url("/cut"), server.url("/stall"), server.url("/trickle"),
                                   "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
                                   std::string("not a url"), std::string("ftp://127.0.0.1/x")}) {
        // The addresses fail at different stages: during the body, while connecting, while the
        // address is read, and for a scheme that is not HTTP. Fetch reports them alike, as an
        // error with a text that isn't empty.
        Fetched fetched = Fetch(url, quick);
        EXPECT_FALSE(fetched.head) << url;
        EXPECT_FALSE(fetched.head.error().empty()) << url;
    }
}

TEST(HttpClient, SlowButSteadyTransferIsNoStall) {
    HttpServer server;
    const std::string body = Pattern(4000);
    server.Route("/slow", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, body);
        // Four pieces of 1000 bytes with 700 ms between them take at least 2.1 seconds, longer
        // than the 1.5 second limit. The limit therefore can't cover the whole transfer: it must
        // allow a steady flow of about 1400 bytes a second while refusing the 160 of the trickle
        // above.
        response.pieceSize = 1000;
        response.pieceDelay = 700ms;
        return response;
    });
    platform::HttpOptions options;
    options.stallTimeout = 1500ms;
    Fetched fetched = Fetch(server.url("/slow"), options);
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.body, body);
}

// The stop ends a wait for the head and a wait for the body alike.
TEST(HttpClient, AStopEndsEveryWait) {
    HttpServer server;
    std::atomic<bool> release{false};
    server.Route("/no-head", [&](const HttpRequest&) {
        // Holds back the whole response, head included, so the client is stopped while it waits
        // for the status. The other route sends the head and 10 bytes first and is stopped within
        // the body.
        while (!release) {
            std::this_thread::sleep_for(10ms);
        }
        return HttpResponse::Text(200, "late");
    });
    server.Route("/silent", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, Pattern(100000));
        response.pauseAfter = 10;  // until the server goes
        return response;
    });
    for (const char* path : {"/no-head", "/silent"}) {
        // A fresh flag for each path, or the second round would begin already stopped. It is
        // atomic because the stopper thread sets it while the client asks for it through
        // options.stop.
        std::atomic<bool> stop{false};
        platform::HttpOptions options;
        options.stop = [&stop] { return stop.load(); };
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(300ms);
            stop = true;
        });
        const auto started = std::chrono::steady_clock::now();
        const Fetched fetched = Fetch(server.url(path), options);
        // Joined before the first ASSERT, which may leave the function: destroying a thread that
        // is still joinable ends the program.
        stopper.join();
        ASSERT_FALSE(fetched.head) << path;
        EXPECT_EQ(fetched.head.error(), "stopped") << path;
        // The stop comes after 300 ms. The bound of 5 seconds leaves room for a busy machine and
        // still fails if the client sits out a long wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << path;
    }
    // Lets the "/no-head" handler leave its loop; without it that handler would keep waiting after
    // the checks are done.
    release = true;
}

TEST(HttpClient, BodyHandlerCanAbort) {
    HttpServer server;
    server.Route("/big",
                 [](const HttpRequest&) { return HttpResponse::Text(200, Pattern(1 << 20)); });
    std::size_t pieces = 0;
    const Result<platform::HttpHead> head = platform::HttpGet(
        server.url("/big"), [](const platform::HttpHead&) { return true; },
        [&](std::string_view) { return ++pieces < 2; });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "aborted");
    EXPECT_EQ(pieces, 2u);
}

TEST(HttpClient, UrlTextIsEncodedWhereAUrlCannotCarryIt) {
    struct Case {
        std::string text, wire;
    };
    // Spaces, non-ASCII bytes and the listed marks become %XX byte by byte, so the two UTF-8 bytes
    // of one letter give %D1%84. An escape already there stays as it is (%25 does not turn into
    // %2525), and so do the ? and # that divide the address.
    for (const Case& c : std::vector<Case>{
             {"http://h/a b", "http://h/a%20b"},
             {"http://h/\xd1\x84.dat", "http://h/%D1%84.dat"},
             {"http://h/50%25?q=1#frag", "http://h/50%25?q=1#frag"},
             {"http://h/a\"<>\\^`{|}", "http://h/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
         }) {
        EXPECT_EQ(platform::UrlForRequest(c.text), c.wire) << c.text;
    }

    testing_support::TempFolder root;
    testing_support::WriteFile(root.path() / "data dir" / platform::PathFromUtf8("\xd1\x84 1.txt"),
                               "cyrillic");
    HttpServer server(root.path());
    // The same rule over the wire: the client escapes the space and the letter, and the server has
    // to turn them back into the name on disk to find the file.
    Fetched fetched = Fetch(server.url("/data dir/\xd1\x84 1.txt"));
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.head->status, 200) << testing::PrintToString(server.Requests());
    EXPECT_EQ(fetched.body, "cyrillic");
}

// TLS checks stay on: a server whose certificate the system doesn't trust is
// refused. The TLS server is the openssl program, where there is one.
TEST(HttpClient, RefusesAServerWhoseCertificateTheSystemDoesNotTrust) {
    namespace bp = boost::process;
    const std::filesystem::path openssl = bp::search_path("openssl");
    if (openssl.empty()) {
        GTEST_SKIP() << "no openssl program to serve TLS";
    }
    testing_support::TempFolder folder;
    const std::string key = (folder.path() / "key.pem").string();
    const std::string certificate = (folder.path() / "cert.pem").string();
    // Makes a self-signed certificate for one day: no authority the system knows stands behind it.
    // With -nodes the key has no passphrase, so the server can start without asking for one.
    ASSERT_EQ(bp::system(openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                         "-out", certificate, "-days", "1", "-subj", "/CN=127.0.0.1",
                         bp::std_out > bp::null, bp::std_err > bp::null),
              0);
    boost::asio::io_context io;
    unsigned short port = 0;
    {
        // A port that was free a moment ago (never connected to, so not held back).
        boost::asio::ip::tcp::acceptor probe(io,
                                             {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // the block, which frees the port for the openssl server.
        port = probe.local_endpoint().port();
    }
    bp::child server(openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                     certificate, "-key", key, "-www", "-quiet", bp::std_out > bp::null,
                     bp::std_err > bp::null);
    bool listening = false;
    // The server needs a moment to start. Up to 200 tries with 25 ms between them give it about 5
    // seconds, with a new socket for each try. A plain TCP connection is enough to see that it
    // listens.
    for (int attempt = 0; attempt < 200 && !listening; ++attempt) {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        listening = !ec;
        if (!listening) {
            std::this_thread::sleep_for(25ms);
        }
    }
    ASSERT_TRUE(listening);

    Fetched fetched = Fetch("https://127.0.0.1:" + std::to_string(port) + "/");
    // Ended before the checks, since a failing ASSERT returns from the test at once.
    server.terminate();
    ASSERT_FALSE(fetched.head);
    // The text matters: a refused connection would be an error too, but would say nothing about
    // the certificate check. The zero head calls below show that no response reached the caller.
    EXPECT_THAT(fetched.head.error(), testing::HasSubstr("certificate"));
    EXPECT_EQ(fetched.headCalls, 0);
}

TEST(HttpServerFixture, KeepsConnectionsAliveOnlyWhileAnswersCarryALength) {
    testing_support::TempFolder root;
    testing_support::WriteFile(root.path() / "a.txt", "a");
    HttpServer server(root.path());
    server.Route("/unsized", [](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, "until close");
        response.sendContentLength = false;
        return response;
    });
    // One thread's requests share a connection while answers carry a length.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Fetch(server.url("/a.txt")).head);
    }
    // Three requests over one connection. The unsized answer uses it as well and ends by closing
    // it, so the fetch after that has to open the second.
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(Fetch(server.url("/unsized")).body, "until close");
    ASSERT_TRUE(Fetch(server.url("/a.txt")).head);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    // Three fetches of the file, the unsized one and one more file: 5 in all, 4 of them for
    // /a.txt.
    EXPECT_EQ(server.TotalRequests(), 5u);
    EXPECT_EQ(server.RequestCount("/a.txt"), 4u);
}

TEST(Digest, KnownVectors) {
    struct Case {
        platform::DigestKind kind;
        // Fed one after another, so "ab" and "c" must give the digest of "abc". An empty list
        // means FinishHex without a single Update, the digest of empty input.
        std::vector<std::string> pieces;
        std::string hex;
    };
    // Far longer than one block of either digest, so the running state has to carry over many
    // blocks.
    const std::string million(1000000, 'a');
    for (const Case& c : std::vector<Case>{
             {platform::DigestKind::md5, {}, "d41d8cd98f00b204e9800998ecf8427e"},
             {platform::DigestKind::md5, {"ab", "c"}, "900150983cd24fb0d6963f7d28e17f72"},
             {platform::DigestKind::md5, {million}, "7707d6ae4e027c70eea2a935c2296f21"},
             {platform::DigestKind::sha256,
              {},
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {platform::DigestKind::sha256,
              {"a", "bc"},
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             {platform::DigestKind::sha256,
              {million},
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
         }) {
        platform::Digest digest(c.kind);
        for (const std::string& piece : c.pieces) {
            digest.Update(piece);
        }
        EXPECT_EQ(digest.FinishHex(), c.hex) << c.pieces.size();
    }
}

TEST(SystemPath, OnlyLongPathsGetTheLongPathForm) {
    // 120 + 1 + 120 + 1 + 5 = 247 characters. With "C:\\" in front that makes 250, so the long
    // form is already expected a little below 260.
    const std::string longTail = std::string(120, 'x') + "\\" + std::string(120, 'y') + "\\z.txt";
    struct Case {
        std::string path, expected;
    };
#ifdef _WIN32
    // A short path stays as it is, a drive path gets the prefix, and a share trades its two
    // leading backslashes for the UNC form. A path that already has the prefix comes back
    // unchanged, so applying the conversion twice does no harm.
    const Case cases[] = {
        {"C:\\short\\path.txt", "C:\\short\\path.txt"},
        {"C:\\" + longTail, "\\\\?\\C:\\" + longTail},
        // The prefix turns off the system's cleaning: separators and dots are resolved first.
        {"C:/" + std::string(120, 'x') + "/./skipped/../" + std::string(120, 'y') + "/z.txt",
         "\\\\?\\C:\\" + longTail},
        {"\\\\server\\share\\" + longTail, "\\\\?\\UNC\\server\\share\\" + longTail},
        {"\\\\?\\C:\\" + longTail, "\\\\?\\C:\\" + longTail},
    };
#else
    // Elsewhere there is no such form, and a backslash is an ordinary character of a name, so long
    // and short paths both come back untouched.
    const Case cases[] = {{"/short/path.txt", "/short/path.txt"}, {"/" + longTail, "/" + longTail}};
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf8(platform::SystemPath(platform::PathFromUtf8(c.path))), c.expected)
            << c.path;
    }
}

// A folder far past 260 characters, below a scratch folder.
class LongPath : public testing::Test {
  protected:
    LongPath() {
        deep_ = scratch_.path();
        for (const char letter : {'a', 'b', 'c', 'd', 'e'}) {
            // Five names of 60 letters and their separators add 305 characters to the scratch
            // path, while each single name stays short. The path is only put together here; the
            // tests create the folders themselves.
            deep_ /= std::string(60, letter);
        }
    }
    testing_support::TempFolder scratch_;
    std::filesystem::path deep_;
};

TEST_F(LongPath, FoldersFilesAndListingsWork) {
    // Guards the premise of the test: on a path shorter than this, the calls below would prove
    // nothing about long paths.
    ASSERT_GT(platform::Utf8(deep_).size(), 300u);
    ASSERT_TRUE(platform::MakeFolders(deep_ / "sub", 0700).ok());
    // Again: a folder that exists is success.
    ASSERT_TRUE(platform::MakeFolders(deep_ / "sub", 0700).ok());

    const std::filesystem::path file = deep_ / "settings.json";
    ASSERT_TRUE(platform::ReplaceFileContents(file, "first", 0600).ok());
    // The first call creates the file and the second replaces it. The size of 14 checked below is
    // that of "second, longer", so nothing of the old content is left.
    ASSERT_TRUE(platform::ReplaceFileContents(file, "second, longer", 0600).ok());
    Result<platform::PathState> state = platform::Examine(file);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_TRUE(state->exists);
    EXPECT_FALSE(state->folder);
    EXPECT_EQ(state->size, 14u);

    Result<platform::OutputFile> made = platform::CreateNewFile(deep_ / "made.bin", 0600);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->Write("abc").ok());
    ASSERT_TRUE(made->Flush().ok());
    // Written, flushed and closed before the move: the next call works on the path, and on Windows
    // a file still held open can stand in its way.
    ASSERT_TRUE(made->Close().ok());
    // The target comes first and the source second. The target doesn't exist yet, so the call must
    // also work as a plain move.
    ASSERT_TRUE(platform::ReplaceFileWith(deep_ / "sub" / "moved.bin", deep_ / "made.bin").ok());

    Result<std::vector<platform::FolderEntry>> listed = platform::ListFolder(deep_);
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> names;
    for (const auto& entry : *listed) {
        // A slash marks folders, so one comparison checks names and kinds together. The order of a
        // listing is not relied on, and made.bin must be missing because it was moved.
        names.push_back(entry.name + (entry.kind == platform::EntryKind::folder ? "/" : ""));
    }
    EXPECT_THAT(names, testing::UnorderedElementsAre("settings.json", "sub/"));
    state = platform::Examine(deep_ / "sub" / "moved.bin");
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->size, 3u);
    state = platform::Examine(deep_ / "made.bin");
    ASSERT_TRUE(state.ok()) << state.error();
    // A path with nothing at it is a successful answer with exists false, not an error; callers
    // have to look at both.
    EXPECT_FALSE(state->exists);
}

TEST_F(LongPath, ReplacingWithAMissingFileFailsAndKeepsTheTarget) {
    ASSERT_TRUE(platform::MakeFolders(deep_, 0700).ok());
    const std::filesystem::path target = deep_ / "client.db";
    ASSERT_TRUE(platform::ReplaceFileContents(target, "old manifest", 0600).ok());
    EXPECT_FALSE(platform::ReplaceFileWith(target, deep_ / "never-written.db").ok());
    // 12 is the length of "old manifest": the failed replacement must not have removed or emptied
    // the target on the way.
    EXPECT_EQ(platform::Examine(target)->size, 12u);
    // A file where a folder should be.
    EXPECT_FALSE(platform::MakeFolders(target / "inside", 0700).ok());
}

// Names that are not UTF-8 keep their bytes through the conversions of
// every system: two of them never become one name.
TEST(PathText, BytesThatAreNotUtf8StayApartAndComeBack) {
    // Two stray bytes that differ, then the valid replacement character that a careless conversion
    // would turn both into; a lone lead byte, one after a valid letter, an encoded surrogate half,
    // and a plain name as control.
    const std::string names[] = {"a\xff",        "a\xfe",        "a\xef\xbf\xbd", "\xd0",
                                 "\xd0\xb6\xd0", "\xed\xa0\x80", "ok.dat"};
    std::set<std::filesystem::path> distinct;
    for (const std::string& name : names) {
        const std::filesystem::path path = platform::PathFromUtf8(name);
        EXPECT_EQ(platform::Utf8(path), name) << name;
        distinct.insert(path);
    }
    // Counts the paths after conversion: if two of the names became one path, the set would be
    // smaller than the list.
    EXPECT_EQ(distinct.size(), std::size(names));
}

// The opening calls never write through a link planted at the path.
TEST(OutputFiles, ALinkAtThePathIsRefusedAndItsTargetKept) {
    testing_support::TempFolder folder;
    const std::filesystem::path target = folder.path() / "target.txt";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the links are tried.
    std::ofstream(target) << "kept";
    const std::filesystem::path link = folder.path() / "link.txt";
    std::error_code ec;
    // The form with an error code, because making a link can be forbidden, as for ordinary Windows
    // accounts; then the test is skipped and doesn't fail.
    std::filesystem::create_symlink(target, link, ec);
    if (ec) {
        GTEST_SKIP() << "links can't be made here: " << ec.message();
    }
    const std::pair<std::string, std::function<Result<platform::OutputFile>()>> opens[] = {
        {"new", [&] { return platform::CreateNewFile(link, 0644); }},
        {"append", [&] { return platform::OpenForAppend(link, 0644); }},
        {"emptied", [&] { return platform::OpenEmptied(link, 0644); }},
    };
    for (const auto& [what, open] : opens) {
        Result<platform::OutputFile> file = open();
        // If an opening did succeed, writing through it makes the damage visible: the content
        // check below then shows whether the target was reached.
        if (file) {
            (void)file->Write("written through the link");
        }
        EXPECT_FALSE(file) << what;
        std::ifstream in(target);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, "kept") << what;
    }
    const Result<platform::PathState> state = platform::Examine(link);
    ASSERT_TRUE(state);
    // Examine describes the link itself and still reports that something exists there. Asked about
    // the target, it reports no link.
    EXPECT_TRUE(state->link);
    EXPECT_TRUE(state->exists);
    EXPECT_FALSE(platform::Examine(target)->link);
}

}  // namespace
