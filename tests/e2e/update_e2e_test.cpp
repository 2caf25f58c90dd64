// A page's whole road through the real launcher: a client folder published
// with the generator, served by a local HTTP server, and a registered folder
// updated from it; a published file that cannot be fetched whole; settings
// that outlive a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "launcher_process.h"
#include "page_client.h"
#include "platform/paths.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::HttpResponse;
using testing_support::HttpServer;

const std::string kBegin = "Начало обновления";
const std::string kCounting = "Подсчет необходимых файлов для обновления";
const std::string kSuccess = "Обновление успешно завершено";
const std::string kAllInPlace = "Все файлы на месте";
const std::string kStopped = "Загрузка принудительно остановлена";
const std::string kWithErrors = "Обновление завершено с ошибками, не удалось обновить файлов: ";
const std::string kBusy = "Уже идет загрузка";

// A JSON string literal of `text` (the paths here hold no control characters).
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteAll(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes that do not compress.
std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Text that compresses well, different for each seed.
std::string Prose(std::size_t size, unsigned seed) {
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of part " + std::to_string(seed) + "\n";
    }
    text.resize(size);
    return text;
}

using Files = std::map<std::string, std::string>;  // "/"-separated path -> content

// Small and large, both sides of the verbatim limit, empty, nested, a name a
// URL must escape, and one large enough to be packed as several gzip members.
Files ClientFiles() {
    return {
        {"tiny.txt", "hello"},
        {"empty.dat", ""},
        {"exact.bin", Noise(51200, 1)},
        {"over.bin", Noise(51201, 2)},
        {"big.dat", Prose(3 * 1024 * 1024 + 17, 3)},
        {"system/options.ini", "[video]\nwidth=1920\n"},
        {"данные/карта мира.txt", "Кельварн\n"},
    };
}

void WriteTree(const fs::path& folder, const Files& files) {
    fs::create_directories(folder);
    for (const auto& [name, content] : files) {
        WriteAll(folder / platform::PathFromUtf8(name), content);
    }
}

// What a folder holds: path -> size and a digest of the content, which makes
// a readable difference where whole contents would not.
std::map<std::string, std::pair<std::size_t, std::size_t>> Summary(const fs::path& folder) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> summary;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            const std::string content = ReadAll(entry.path());
            summary[platform::Utf8(fs::relative(entry.path(), folder))] = {
                content.size(), std::hash<std::string>{}(content)};
        }
    }
    return summary;
}
std::map<std::string, std::pair<std::size_t, std::size_t>> Summary(const Files& files) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> summary;
    for (const auto& [name, content] : files) {
        summary[name] = {content.size(), std::hash<std::string>{}(content)};
    }
    return summary;
}

// A page that keeps everything it received.
class Page {
  public:
    void Send(const std::string& text) { client_.Send(text); }

    // Receives until a message satisfies `wanted`; that message, or none on timeout.
    std::optional<std::string> Await(const std::function<bool(const std::string&)>& wanted,
                                     std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            std::optional<std::string> message = client_.Receive(left);
            if (!message) {
                return std::nullopt;
            }
            received_.push_back(*message);
            if (wanted(*message)) {
                return message;
            }
        }
    }
    std::optional<std::string> Await(const std::vector<std::string>& fragments,
                                     std::chrono::milliseconds timeout) {
        return Await(
            [&](const std::string& message) {
                return std::all_of(fragments.begin(), fragments.end(), [&](const std::string& f) {
                    return message.find(f) != std::string::npos;
                });
            },
            timeout);
    }

    std::vector<std::string> Holding(const std::string& fragment) const {
        std::vector<std::string> found;
        for (const std::string& message : received_) {
            if (message.find(fragment) != std::string::npos) {
                found.push_back(message);
            }
        }
        return found;
    }

  private:
    e2e::PageClient client_;
    std::vector<std::string> received_;
};

std::string EventFragment(const std::string& message) {
    return R"("command":"event","message":)" + Quoted(message);
}

class UpdateFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        launcher_.Start();
        page_ = std::make_unique<Page>();
    }

    // Waits longer for a launcher under Wine.
    std::chrono::milliseconds Patience(std::chrono::seconds native) const {
        return launcher_.underWine() ? native * 4 : std::chrono::milliseconds(native);
    }

    // A folder as the launcher names it: under Wine the Linux root is drive Z:.
    std::string FolderText(const fs::path& folder) const {
        std::string text = platform::Utf8(folder);
        if (!launcher_.underWine()) {
            return text + "/";
        }
        std::replace(text.begin(), text.end(), '/', '\\');
        return "Z:" + text + "\\";
    }

    // Publishes `client` into `save` through the page; the final report.
    std::string Generate(const fs::path& client, const fs::path& save) {
        fs::create_directories(save);
        page_->Send(R"({"command":"startGenerationArchive","clientDirectory":)" +
                    Quoted(FolderText(client)) + R"(,"saveArchiveDirectory":)" +
                    Quoted(FolderText(save)) + "}");
        const auto report =
            page_->Await({R"("command":"createProcessInfo")", R"("status":2})"}, Patience(60s));
        return report.value_or("no final createProcessInfo");
    }

    // Registers `folder` as a client folder; its id, found in the folder list.
    std::int64_t Register(const fs::path& folder) {
        fs::create_directories(folder);
        const std::string dir = FolderText(folder);
        page_->Send(R"({"command":"saveDirectoryClient","chronicle":"e2e","dir":)" + Quoted(dir) +
                    R"(,"domain":"kelvarn.example","serverID":1})");
        EXPECT_TRUE(page_->Await({R"({"command":"saveDirectory","error":null})"}, Patience(10s)));
        page_->Send(R"({"command":"getPathDirectoryChronicle","chronicle":"e2e"})");
        const std::regex entry(
            R"(\{"id":(\d+),"chronicle":"e2e","dir":)" +
            std::regex_replace(Quoted(dir), std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)"));
        std::int64_t id = 0;
        page_->Await(
            [&](const std::string& message) {
                std::smatch match;
                if (message.find(R"("command":"getChronicleDirectory")") != std::string::npos &&
                    std::regex_search(message, match, entry)) {
                    id = std::stoll(match[1].str());
                }
                return id != 0;
            },
            Patience(10s));
        return id;
    }

    // Runs one update of folder `id` from `server` to its end; the final event.
    std::string Update(std::int64_t id, const HttpServer& server) {
        const std::string request = R"({"command":"start_client_update","updateDirID":)" +
                                    std::to_string(id) + R"(,"list":)" +
                                    Quoted(server.url("/client.db")) + R"(,"storage":)" +
                                    Quoted(server.url("/")) + "}";
        // The previous run may not have let go yet when its last event arrives.
        for (int attempt = 0; attempt < 10; ++attempt) {
            page_->Send(request);
            const auto answer = page_->Await(
                [](const std::string& message) {
                    return message.find(EventFragment(kBegin)) != std::string::npos ||
                           message.find(Quoted(kBusy)) != std::string::npos ||
                           message.find(R"("command":"error")") != std::string::npos;
                },
                Patience(20s));
            if (!answer || answer->find(Quoted(kBusy)) == std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        const auto end = page_->Await(
            [](const std::string& message) {
                for (const std::string& last : {kSuccess, kAllInPlace, kStopped}) {
                    if (message.find(EventFragment(last)) != std::string::npos) {
                        return true;
                    }
                }
                return message.find(R"("message":")" + kWithErrors) != std::string::npos;
            },
            Patience(60s));
        if (!end) {
            return "no final event";
        }
        std::smatch match;
        std::regex_search(*end, match, std::regex(R"re("message":"([^"]*)")re"));
        return match[1].str();
    }

    // The events of the last run, in the order the launcher recorded them.
    std::vector<std::string> LastRunEvents() {
        page_->Send(R"({"command":"getEvents"})");
        const auto log = page_->Await({R"("command":"eventslog")"}, Patience(10s));
        std::vector<std::string> events;
        if (!log) {
            return events;
        }
        const std::regex message(R"re("message":"([^"]*)")re");
        for (auto it = std::sregex_iterator(log->begin(), log->end(), message);
             it != std::sregex_iterator(); ++it) {
            if ((*it)[1].str() == kBegin) {
                events.clear();
            }
            events.push_back((*it)[1].str());
        }
        return events;
    }

    e2e::LauncherProcess launcher_;
    std::unique_ptr<Page> page_;
};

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
         "Не удалось распаковать big.dat.gzip", kWithErrors + "1", "big.dat.gzip"},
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
        R"("autoUpdateLauncher":true})";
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

}  // namespace
