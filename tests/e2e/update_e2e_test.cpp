// A page's whole road through the real launcher: a client folder published
// with the generator, served by a local HTTP server, and a registered folder
// updated from it; a published file that cannot be fetched whole; settings
// that outlive a restart.
#include <cstdio>

#include "raw_page.h"

#include "update_flow.h"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::HttpResponse;

TEST_F(UpdateFlow, GeneratedPatchSetBringsAnEmptyFolderToIdenticalBytes) {
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    const fs::path game = launcher_.scratch() / "game";
    const Files files = ClientFiles();
    WriteTree(client, files);

    EXPECT_THAT(Generate(client, save), HasSubstr(R"("files":7,"totalFiles":7,"status":2)"));
    // The size alone decides the published form, as the updater expects it.
    EXPECT_TRUE(fs::is_regular_file(save / "exact.bin"));
    EXPECT_TRUE(fs::is_regular_file(save / "over.bin.gzip"));
    EXPECT_FALSE(fs::exists(save / "over.bin"));

    HttpServer server(save);
    const std::int64_t id = Register(game);
    ASSERT_NE(id, 0);
    EXPECT_EQ(Update(id, server), kSuccess);
    EXPECT_THAT(LastRunEvents(),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 7 файлов", kSuccess));
    // Every file in place, nothing else left behind (no ".gzip", no temporary file).
    EXPECT_EQ(Summary(game), Summary(files));

    const std::size_t before = server.TotalRequests();
    EXPECT_EQ(Update(id, server), kAllInPlace);
    EXPECT_THAT(LastRunEvents(), ElementsAre(kBegin, kCounting, kAllInPlace));
    const std::vector<std::string> requests = server.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i], "/client.db") << "a second run fetched a file";
    }
    EXPECT_EQ(Summary(game), Summary(files));

    // The run remembered the address its patch set came from.
    page_->Send(R"({"command":"getAllConfig"})");
    EXPECT_THAT(
        page_->Await({R"("command":"getAllConfig")"}, Patience(10s)).value_or(""),
        HasSubstr(R"("gatewayUrl":"http://127.0.0.1:)" + std::to_string(server.port()) + "\""));
}

// The published set of a newer client whose changed files are a compressed
// entry (big.dat) and a verbatim one (system/options.ini); the folder being
// updated holds the older client. One of the two cannot be fetched whole.
TEST_F(UpdateFlow, AFileThatCannotBeFetchedWholeLeavesThePreviousOneAndNoSuccess) {
    const Files previous = ClientFiles();
    Files next = previous;
    next["big.dat"] = Prose(3 * 1024 * 1024 + 17, 4);
    next["system/options.ini"] = "[video]\nwidth=2560\n";
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    WriteTree(client, next);
    ASSERT_THAT(Generate(client, save), HasSubstr(R"("files":7,"totalFiles":7,"status":2)"));

    struct Case {
        std::string what;
        std::string path;  // the published file that misbehaves
        std::function<HttpResponse()> answer;
        std::string damaged;  // its client file, which must stay as it was
        std::string failure;  // the event that reports it; "{link}" is the file's address
        std::string finalEvent;
        std::string leftover;  // a downloaded file the failure may leave beside it
    };
    const Case cases[] = {
        {"compressed entry that is no gzip stream", "/big.dat.gzip",
         [] { return HttpResponse::Text(200, std::string(70000, 'x')); }, "big.dat",
         "Файл повреждён при загрузке: big.dat.gzip", kWithErrors + "1", ""},
        {"verbatim entry cut short", "/system/options.ini",
         [&] {
             HttpResponse cut;
             cut.file = save / "system" / "options.ini";
             cut.cutAfter = 8;
             return cut;
         },
         "system/options.ini", "Загрузка прервалась: system/options.ini", kWithErrors + "1", ""},
        {"compressed entry answered 404", "/big.dat.gzip",
         [] { return HttpResponse::Text(404, "not here"); }, "big.dat",
         "Ошибка обновления: При попытке скачать файл {link} был получен StatusCode 404", kStopped,
         ""},
    };
    int folderNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServer server(save);
        server.Route(c.path, [&c](const testing_support::HttpRequest&) { return c.answer(); });
        // Without the small files' pack each file comes as its own copy, the
        // way these failures reach it.
        server.Route("/packs/00000.gzip.gzip", [](const testing_support::HttpRequest&) {
            return HttpResponse::Text(404, "not here");
        });
        const fs::path game = launcher_.scratch() / ("game-" + std::to_string(folderNumber++));
        WriteTree(game, previous);
        const std::int64_t id = Register(game);
        ASSERT_NE(id, 0);

        EXPECT_EQ(Update(id, server), c.finalEvent);
        const std::vector<std::string> events = LastRunEvents();
        EXPECT_THAT(events, Not(::testing::Contains(kSuccess)));
        const std::string failure =
            std::regex_replace(c.failure, std::regex(R"(\{link\})"), server.url(c.path));
        EXPECT_THAT(events, ::testing::Contains(failure));

        // The damaged file is the previous one; every other file is whole,
        // old or new; nothing half-written sits under any name.
        const auto summary = Summary(game);
        const auto old = Summary(previous);
        const auto updated = Summary(next);
        for (const auto& [name, content] : summary) {
            if (name == c.leftover) {
                continue;
            }
            ASSERT_TRUE(old.count(name)) << "unexpected file " << name;
            if (name == c.damaged) {
                EXPECT_EQ(content, old.at(name)) << name;
            } else {
                EXPECT_TRUE(content == old.at(name) || content == updated.at(name)) << name;
            }
        }
        EXPECT_EQ(summary.size() - summary.count(c.leftover), old.size());
        if (c.finalEvent != kStopped) {
            // Only the damaged file failed: the other change went through.
            const std::string other = c.damaged == "big.dat" ? "system/options.ini" : "big.dat";
            EXPECT_EQ(summary.at(other), updated.at(other));
        }
    }
    // The 404 told the page with the one error reply of a failed download.
    EXPECT_EQ(page_->Holding(R"("message":"Произошла ошибка загрузки файла")").size(), 1u);
}

// A launcher killed in the middle of a large transfer keeps what it had; the
// next launcher asks for the rest only.
TEST_F(UpdateFlow, KilledDuringATransferTheNextLauncherFetchesOnlyTheRest) {
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    const Files files = {{"big.bin", Noise(8 << 20, 90)}, {"small.txt", "small"}};
    WriteTree(client, files);
    ASSERT_THAT(Generate(client, save), HasSubstr(R"("files":2,"totalFiles":2,"status":2)"));
    const std::string path = "/big.bin.gzip";
    const std::uint64_t size = fs::file_size(save / "big.bin.gzip");

    HttpServer server(save);
    // Slow enough to be killed in the middle, and resumable.
    server.Route(path, [&](const testing_support::HttpRequest&) {
        HttpResponse response;
        response.file = save / "big.bin.gzip";
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"published\"";
        response.pieceSize = 32 * 1024;
        response.pieceDelay = 10ms;
        return response;
    });
    const fs::path game = launcher_.scratch() / "game";
    const std::int64_t id = Register(game);
    ASSERT_NE(id, 0);
    page_->Send(R"({"command":"start_client_update","updateDirID":)" + std::to_string(id) +
                R"(,"list":)" + Quoted(server.url("/client.db")) + R"(,"storage":)" +
                Quoted(server.url("/")) + "}");
    const auto deadline = std::chrono::steady_clock::now() + Patience(30s);
    while (server.BytesServed(path) < size / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    launcher_.Kill();
    const std::uint64_t beforeKill = server.BytesServed(path);
    ASSERT_GE(beforeKill, size / 2);
    ASSERT_LT(beforeKill, size);

    launcher_.Start();
    page_ = std::make_unique<Page>();
    EXPECT_EQ(Update(id, server), kSuccess);
    EXPECT_EQ(Summary(game), Summary(files));
    const std::vector<std::string> ranges = server.HeaderValues("range");
    EXPECT_THAT(ranges, ::testing::Contains(::testing::StartsWith("bytes=")));
    // Fetched twice: at most what was on its way when the launcher died.
    const std::uint64_t twice = server.BytesServed(path) - size;
    EXPECT_LE(twice, beforeKill);
    std::printf("killed at %llu of %llu bytes; fetched twice: %llu bytes\n",
                static_cast<unsigned long long>(beforeKill), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(twice));
}

TEST(UpdateSettings, SettingsOutliveARestart) {
    e2e::LauncherProcess launcher;
    launcher.Start();
    const std::string expected =
        R"({"command":"getAllConfig","isClientFilesArchive":true,"autoStartLauncher":false,)"
        R"("autoUpdateLauncher":true,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})";
    {
        Page page;
        page.Send(R"({"command":"setConfig","param":"isClientFilesArchive","value":true})");
        page.Send(R"({"command":"setConfig","param":"autoUpdateLauncher","value":true})");
        // Each command runs on a task of its own: ask until both are in.
        std::optional<std::string> all;
        for (int attempt = 0; attempt < 20 && all != expected; ++attempt) {
            page.Send(R"({"command":"getAllConfig"})");
            all = page.Await({R"("command":"getAllConfig")"}, 10s);
        }
        ASSERT_EQ(all, expected);
    }
    launcher.Kill();
    launcher.Start();
    Page page;
    page.Send(R"({"command":"getAllConfig"})");
    EXPECT_EQ(page.Await({R"("command":"getAllConfig")"}, 10s), expected);
}

// A flood of "getEvents" with a long event log while three pages read
// nothing: every page keeps its connection, since an answer not yet sent to
// a page gives its place to the next one, and each page then gets whole
// event logs.
TEST_F(UpdateFlow, AFloodOfEventLogRequestsDropsNoPage) {
    // Rows whose files are not published: a run ends at the first failures,
    // each an event that names its long address.
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    std::string deep = "missing";
    for (int level = 0; level < 8; ++level) {
        deep += "/" + std::string(200, 'n');
    }
    Files files;
    for (int i = 0; i < 10; ++i) {
        files[deep + "/" + std::to_string(i) + ".dat"] = "x";
    }
    WriteTree(client, files);
    EXPECT_THAT(Generate(client, save), HasSubstr(R"("status":2)"));
    // Neither their own copies nor the pack that holds them.
    fs::remove_all(save / "missing");
    fs::remove_all(save / "packs");
    HttpServer server(save);
    const std::int64_t id = Register(launcher_.scratch() / "game");
    ASSERT_NE(id, 0);
    for (int run = 0; run < 8; ++run) {
        EXPECT_NE(Update(id, server), "no final event");
    }

    std::vector<std::unique_ptr<RawPage>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<RawPage>());
    }
    const std::string request = RawPage::Frame(0x81, R"({"command":"getEvents"})");
    std::string flood;
    for (int i = 0; i < 1000; ++i) {
        flood += request;
    }
    ASSERT_TRUE(pages[0]->Write(flood));
    // Long enough for every answer to be sent, or to overflow a page's queue.
    std::this_thread::sleep_for(Patience(3s));
    pages[0]->Write(RawPage::Frame(0x81, "undefined"));

    for (std::size_t i = 0; i < pages.size(); ++i) {
        int logs = 0;
        bool marker = false;
        while (auto frame = pages[i]->Next(Patience(10s))) {
            if (frame->opcode == 0x8) {
                break;
            }
            if (frame->payload.find(R"("command":"eventslog")") != std::string::npos) {
                ++logs;
                std::size_t named = 0;
                for (std::size_t at = 0;
                     (at = frame->payload.find(std::string(150, 'n'), at)) != std::string::npos;
                     at += 150) {
                    ++named;
                }
                EXPECT_GE(named, 8u * 8) << "page " << i;  // one event of each run at least
                EXPECT_TRUE(frame->payload.ends_with("]}")) << "page " << i;
            }
            if (frame->payload.find("Вы прислали пустую команду") != std::string::npos) {
                marker = true;
                break;
            }
        }
        EXPECT_TRUE(marker) << "page " << i << " was dropped after " << logs << " event logs";
        EXPECT_GE(logs, 1) << "page " << i;
    }
    for (const std::string& log : launcher_.LogFiles()) {
        EXPECT_THAT(log, Not(HasSubstr("does not take its messages")));
    }
}

}  // namespace
