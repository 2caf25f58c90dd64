// The road of a page through a real launcher that updates a client folder:
// files to publish, a page that keeps what it received, and a fixture that
// publishes with the generator, registers a folder and runs updates. Shared
// by the end-to-end tests of updates and of launchers killed during them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.h"
#include "page_client.h"
#include "platform/paths.h"
#include "support/http_server.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpServer;

inline const std::string kBegin = "Начало обновления";
inline const std::string kCounting = "Подсчет необходимых файлов для обновления";
inline const std::string kSuccess = "Обновление успешно завершено";
inline const std::string kAllInPlace = "Все файлы на месте";
inline const std::string kStopped = "Загрузка принудительно остановлена";
inline const std::string kWithErrors =
    "Обновление завершено с ошибками, не удалось обновить файлов: ";
inline const std::string kBusy = "Уже идет загрузка";

// A JSON string literal of `text` (the paths here hold no control characters).
inline std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

inline std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteAll(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes that do not compress.
inline std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Text that compresses well, different for each seed.
inline std::string Prose(std::size_t size, unsigned seed) {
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
inline Files ClientFiles() {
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

inline void WriteTree(const fs::path& folder, const Files& files) {
    fs::create_directories(folder);
    for (const auto& [name, content] : files) {
        WriteAll(folder / platform::PathFromUtf8(name), content);
    }
}

// What a folder holds: path -> size and a digest of the content, which makes
// a readable difference where whole contents would not.
inline std::map<std::string, std::pair<std::size_t, std::size_t>> Summary(const fs::path& folder) {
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
inline std::map<std::string, std::pair<std::size_t, std::size_t>> Summary(const Files& files) {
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

inline std::string EventFragment(const std::string& message) {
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
        page_->Send(GenerateRequest(client, save));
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

    // The command that updates folder `id` from `server`.
    static std::string UpdateRequest(std::int64_t id, const HttpServer& server) {
        return R"({"command":"start_client_update","updateDirID":)" + std::to_string(id) +
               R"(,"list":)" + Quoted(server.url("/client.db")) + R"(,"storage":)" +
               Quoted(server.url("/")) + "}";
    }

    // The command that publishes `client` into `save`.
    std::string GenerateRequest(const fs::path& client, const fs::path& save) const {
        return R"({"command":"startGenerationArchive","clientDirectory":)" +
               Quoted(FolderText(client)) + R"(,"saveArchiveDirectory":)" +
               Quoted(FolderText(save)) + "}";
    }

    // Ends the launcher at once, as SIGKILL does (under Wine its Windows
    // process ends as by TerminateProcess), and drops the page.
    void Kill() {
        launcher_.Kill();
        page_.reset();
    }
    // Starts the launcher again on the same data folder, with a new page.
    void Restart() {
        launcher_.Start();
        page_ = std::make_unique<Page>();
    }

    // Runs one update of folder `id` from `server` to its end; the final event.
    std::string Update(std::int64_t id, const HttpServer& server) {
        const std::string request = UpdateRequest(id, server);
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

}  // namespace e2e
