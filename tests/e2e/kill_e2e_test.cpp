// The launcher killed at random moments (SIGKILL; under Wine its Windows
// process ends as by TerminateProcess) while it writes: during an update of a
// client folder, during config.json saves and during a generator run. After
// every kill each file it was writing is its old or its new content, and the
// next launcher on the same data folder starts and completes the work.
//
// Each loop runs up to kTrials trials within its time budget, at least
// kFewestTrials, and prints what the kills left.
#include <sqlite3.h>

#include <iostream>
#include <set>
#include <tuple>

#include "update_flow.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;

constexpr int kTrials = 50;
constexpr int kFewestTrials = 10;

// The time a loop may take: a native loop runs all its trials in seconds; one
// of a sanitizer's launcher on a small loaded machine takes seconds a trial
// and stops at the budget; a Windows launcher under Wine starts slower.
std::chrono::seconds Budget(const LauncherProcess& launcher) {
    return launcher.underWine() ? 150s : 90s;
}

// A pause of up to `longest`, each length as likely as the next.
class RandomMoments {
  public:
    std::chrono::microseconds Next(std::chrono::microseconds longest) {
        return std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, longest.count())(random_));
    }

  private:
    std::mt19937_64 random_{std::random_device{}()};
};

std::chrono::microseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The same client with every file changed, each to a size near its old one.
Files NewerClient(const Files& older) {
    Files newer;
    unsigned seed = 100;
    for (const auto& [name, content] : older) {
        newer[name] = content.size() > 100000 ? Prose(content.size() + 5, seed++)
                                              : Noise(content.size() + 3, seed++);
    }
    return newer;
}

TEST_F(UpdateFlow, KilledAtRandomMomentsOfAnUpdateEveryFileIsOldOrNewAndTheNextRunCompletes) {
    const Files older = ClientFiles();
    const Files newer = NewerClient(older);
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    const fs::path game = launcher_.scratch() / "game";
    WriteTree(client, newer);
    ASSERT_THAT(Generate(client, save), HasSubstr(R"("status":2})"));
    HttpServer server(save);
    WriteTree(game, older);
    const std::int64_t id = Register(game);
    ASSERT_NE(id, 0);

    // How long a whole run takes, for the range of the moments to kill at.
    const auto runStart = std::chrono::steady_clock::now();
    ASSERT_EQ(Update(id, server), kSuccess);
    const std::chrono::microseconds wholeRun = Since(runStart);
    ASSERT_EQ(Summary(game), Summary(newer));

    const auto oldFiles = Summary(older);
    const auto newFiles = Summary(newer);
    RandomMoments moments;
    int trials = 0, allOld = 0, mixed = 0, allNew = 0, leftovers = 0;
    const auto deadline = std::chrono::steady_clock::now() + Budget(launcher_);
    while (trials < kTrials && std::chrono::steady_clock::now() < deadline) {
        SCOPED_TRACE("trial " + std::to_string(trials));
        ++trials;
        WriteTree(game, older);
        page_->Send(UpdateRequest(id, server));
        std::this_thread::sleep_for(moments.Next(wholeRun + wholeRun / 5));
        Kill();

        // Every client file whole, old or new; beside them only what a
        // transfer writes first (a temporary file and its resume sidecar, a
        // compressed entry).
        int old = 0, updated = 0;
        for (const auto& [name, content] : Summary(game)) {
            if (oldFiles.count(name)) {
                const bool isOld = content == oldFiles.at(name);
                const bool isNew = content == newFiles.at(name);
                EXPECT_TRUE(isOld || isNew) << name << " is neither its old nor its new content";
                old += isOld;
                updated += isNew && !isOld;
                continue;
            }
            const bool partial =
                name.ends_with(".part") || name.ends_with(".resume") ||
                (name.ends_with(".gzip") && oldFiles.count(name.substr(0, name.size() - 5)));
            EXPECT_TRUE(partial) << "unexpected file " << name;
            ++leftovers;
        }
        EXPECT_EQ(old + updated, static_cast<int>(older.size()));
        allOld += updated == 0;
        allNew += old == 0;
        mixed += old != 0 && updated != 0;

        Restart();
        const std::string end = Update(id, server);
        EXPECT_TRUE(end == kSuccess || end == kAllInPlace) << end;
        EXPECT_EQ(Summary(game), newFiles);
        if (HasFailure()) {
            break;
        }
    }
    std::cout << "[kill] update: " << trials << " trials (whole run " << wholeRun.count() / 1000
              << " ms): " << allOld << " all old, " << mixed << " mixed, " << allNew << " all new, "
              << leftovers << " partial downloads left; every next run completed" << std::endl;
    RecordProperty("trials", trials);
    EXPECT_GE(trials, kFewestTrials) << "the time budget ran out first";
}

// The rows of a manifest as (file, size, hash); none when it can't be read.
using Rows = std::set<std::tuple<std::string, std::int64_t, std::string>>;
std::optional<Rows> ManifestRows(const fs::path& manifest) {
    sqlite3* db = nullptr;
    std::optional<Rows> rows;
    if (sqlite3_open_v2(manifest.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT file, size, hash FROM clients", -1, &query, nullptr) ==
            SQLITE_OK) {
            rows.emplace();
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(query)) == SQLITE_ROW) {
                rows->emplace(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                              sqlite3_column_int64(query, 1),
                              reinterpret_cast<const char*>(sqlite3_column_text(query, 2)));
            }
            if (step != SQLITE_DONE) {
                rows.reset();
            }
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return rows;
}

// The published names and sizes that a manifest of `files` holds.
std::set<std::pair<std::string, std::int64_t>> Published(const Files& files) {
    std::set<std::pair<std::string, std::int64_t>> published;
    for (const auto& [name, content] : files) {
        published.emplace(content.size() > 51200 ? name + ".gzip" : name,
                          static_cast<std::int64_t>(content.size()));
    }
    return published;
}
std::set<std::pair<std::string, std::int64_t>> Published(const Rows& rows) {
    std::set<std::pair<std::string, std::int64_t>> published;
    for (const auto& [file, size, hash] : rows) {
        published.emplace(file, size);
    }
    return published;
}

TEST_F(UpdateFlow, KilledDuringGenerationTheManifestIsThePreviousOrTheNewOne) {
    Files files = ClientFiles();
    for (int i = 0; i < 40; ++i) {
        files["many/file-" + std::to_string(i) + ".txt"] = Prose(2000 + i * 1500, i);
    }
    const fs::path client = launcher_.scratch() / "client";
    const fs::path save = launcher_.scratch() / "published";
    const fs::path manifest = save / "client.db";
    WriteTree(client, files);
    const auto runStart = std::chrono::steady_clock::now();
    ASSERT_THAT(Generate(client, save), HasSubstr(R"("status":2})"));
    const std::chrono::microseconds wholeRun = Since(runStart);
    std::optional<Rows> previous = ManifestRows(manifest);
    ASSERT_TRUE(previous);
    ASSERT_EQ(Published(*previous), Published(files));

    RandomMoments moments;
    int trials = 0, keptPrevious = 0, tookNew = 0;
    const auto deadline = std::chrono::steady_clock::now() + Budget(launcher_);
    while (trials < kTrials && std::chrono::steady_clock::now() < deadline) {
        SCOPED_TRACE("trial " + std::to_string(trials));
        // Each run publishes one file more than the one before.
        const std::string added = "added/" + std::to_string(trials++) + ".txt";
        files[added] = "added in this run";
        WriteAll(client / added, files[added]);
        page_->Send(GenerateRequest(client, save));
        // The manifest is the run's last step: the moments reach well past it.
        std::this_thread::sleep_for(moments.Next(wholeRun + wholeRun / 2));
        Kill();

        const std::optional<Rows> found = ManifestRows(manifest);
        ASSERT_TRUE(found) << "client.db is not a readable manifest";
        if (*found == *previous) {
            ++keptPrevious;
        } else {
            EXPECT_EQ(Published(*found), Published(files))
                << "neither the previous nor the new one";
            ++tookNew;
        }

        Restart();
        EXPECT_THAT(Generate(client, save), HasSubstr(R"("status":2})"));
        previous = ManifestRows(manifest);
        ASSERT_TRUE(previous);
        EXPECT_EQ(Published(*previous), Published(files));
        if (HasFailure()) {
            break;
        }
    }
    std::cout << "[kill] generation: " << trials << " trials (whole run " << wholeRun.count() / 1000
              << " ms): " << keptPrevious << " kept the previous "
              << "manifest, " << tookNew << " had the new one; every next run completed"
              << std::endl;
    RecordProperty("trials", trials);
    EXPECT_GE(trials, kFewestTrials) << "the time budget ran out first";
}

// config.json as a save writes it: the three settings, whole, nothing else.
const std::regex kWholeConfig(
    "\\{\n    \"isClientFilesArchive\": (true|false),\n    \"autoStartLauncher\": false,\n"
    "    \"autoUpdateLauncher\": (true|false),\n    \"downloadSpeedLimit\": 0,\n"
    "    \"downloadSpeedLimitWhilePlaying\": 0\n\\}\n");

TEST(KilledLauncher, ConfigJsonIsAlwaysOneWholeSaveAndTheNextStartReadsIt) {
    LauncherProcess launcher;
    launcher.Start();
    const fs::path config = launcher.dataFolder() / "config.json";
    constexpr int kSaves = 50;
    std::mt19937 values(std::random_device{}());
    const auto sendBurst = [&](Page& page) {
        for (int i = 0; i < kSaves; ++i) {
            const bool on = values() % 2 == 1;
            page.Send(std::string(R"({"command":"setConfig","param":")") +
                      (i % 2 ? "isClientFilesArchive" : "autoUpdateLauncher") + R"(","value":)" +
                      (on ? "true" : "false") + "}");
        }
    };
    // Saves go on for a while after the last command is sent; the answer to a
    // command sent behind them tells how long: the kill lands anywhere from
    // before the first save to after the last.
    std::chrono::microseconds burst;
    {
        Page page;
        const auto start = std::chrono::steady_clock::now();
        sendBurst(page);
        page.Send(R"({"command":"getAllConfig"})");
        ASSERT_TRUE(page.Await({R"("command":"getAllConfig")"}, 30s));
        burst = Since(start) + Since(start) / 5;
    }
    RandomMoments moments;
    int trials = 0, insideSave = 0;
    const auto deadline = std::chrono::steady_clock::now() + Budget(launcher);
    while (trials < kTrials && std::chrono::steady_clock::now() < deadline) {
        SCOPED_TRACE("trial " + std::to_string(trials));
        ++trials;
        const auto scratchFiles = [&] {
            int count = 0;
            for (const auto& entry : fs::directory_iterator(launcher.dataFolder())) {
                count += entry.path().filename().string().starts_with(".config.json.");
            }
            return count;
        };
        const int scratchBefore = scratchFiles();
        {
            Page page;
            sendBurst(page);
            std::this_thread::sleep_for(moments.Next(burst));
            launcher.Kill();
        }
        insideSave += scratchFiles() > scratchBefore;

        std::smatch whole;
        const std::string text = ReadAll(config);
        ASSERT_TRUE(std::regex_match(text, whole, kWholeConfig)) << "config.json:\n" << text;

        // The next start reads the file and answers with what it holds.
        launcher.Start();
        Page page;
        page.Send(R"({"command":"getAllConfig"})");
        const std::optional<std::string> all = page.Await({R"("command":"getAllConfig")"}, 20s);
        ASSERT_TRUE(all);
        EXPECT_EQ(*all, R"({"command":"getAllConfig","isClientFilesArchive":)" + whole[1].str() +
                            R"(,"autoStartLauncher":false,"autoUpdateLauncher":)" + whole[2].str() +
                            R"(,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})");
    }
    std::cout << "[kill] config.json: " << trials << " trials (" << kSaves << " saves in "
              << burst.count() / 1200 << " ms): " << insideSave
              << " kills inside a save (its scratch file left); config.json whole and read by "
              << "the next start every time" << std::endl;
    RecordProperty("trials", trials);
    EXPECT_GE(trials, kFewestTrials) << "the time budget ran out first";
}

}  // namespace
