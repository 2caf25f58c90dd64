// Self-updates in a row between two real builds (tests/selfupdate_builds): the
// old build, installed in the data folder and running there, finds the new
// one on a local gateway, installs it over itself, starts it and ends; the
// new one must then answer "getVersionLauncher" on the port with its number.
// It starts while the old one still holds the port, so it has to wait for it.
//
// Prints how many of the trials came back, and how long they took.
#include <signal.h>

#include <iostream>

#include "platform/digest.h"
#include "update_flow.h"

namespace {

using namespace e2e;

// Up to kTrials within the budget, at least kFewestTrials.
constexpr int kTrials = 50;
constexpr int kFewestTrials = 10;

// The two builds, beside this build's tests, or beside the Windows build's
// when the launcher under test is a Launcher.exe.
fs::path Builds(const LauncherProcess& launcher) {
    if (launcher.underWine()) {
        // build/windows-release/src/main/Launcher.exe -> build/windows-release
        return launcher.binary().parent_path().parent_path().parent_path() / "tests" /
               "selfupdate-builds";
    }
    return SELFUPDATE_BUILDS;
}

std::string Sha256(const std::string& content) {
    platform::Digest digest(platform::DigestKind::sha256);
    digest.Update(content);
    return digest.FinishHex();
}

// The version a launcher on the port answers with: asked until a launcher
// answers `wanted` or `timeout` passes; the last answer ("" for none).
std::string VersionOnThePort(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            PageClient page;
            page.Send(R"({"command":"getVersionLauncher"})");
            if (const std::optional<std::string> reply =
                    page.ReceiveContaining("getVersionLauncher", std::chrono::seconds(2))) {
                last = *reply;
                if (last.find("\"version\":" + wanted + "}") != std::string::npos) {
                    return last;
                }
            }
        } catch (const std::exception&) {
            // Nothing listens, or the old one is on its way out.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

// Ends the launchers that run the program `program` from this test's working
// folder: the new one, which the old one started in a session of its own.
// Natively the program file names them; under Wine, the Windows program's
// path on its command line.
void EndLaunchersOf(const fs::path& program, bool underWine) {
    const fs::path here = fs::current_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code linkError;
        if (fs::read_symlink(entry.path() / "cwd", linkError) != here || linkError) {
            continue;
        }
        bool runs = false;
        if (underWine) {
            std::string commandLine = ReadAll(entry.path() / "cmdline");
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            runs = commandLine.find("\\dustLoom\\" + platform::Utf8(program.filename())) !=
                   std::string::npos;
        } else {
            runs = fs::read_symlink(entry.path() / "exe", linkError) == program;
        }
        if (runs) {
            ::kill(std::stoi(name), SIGKILL);
        }
    }
    WaitForPortFree(std::chrono::seconds(20));
}

TEST(SelfUpdateLoop, EachSelfUpdateToAHigherVersionComesBackOnThePort) {
    LauncherProcess launcher;
    const fs::path builds = Builds(launcher);
    const std::string suffix = launcher.underWine() ? ".exe" : "";
    const std::string oldBuild = ReadAll(builds / ("launcher_old" + suffix));
    const std::string newBuild = ReadAll(builds / ("launcher_new" + suffix));
    const std::string signature = ReadAll(builds / "launcher_new.minisig");
    ASSERT_FALSE(oldBuild.empty() || newBuild.empty() || signature.empty()) << builds;
    const std::string version = signature.substr(
        signature.find("version=") + 8,
        signature.find('\n', signature.find("version=")) - signature.find("version=") - 8);
    const std::string oldVersion = std::to_string(std::stoi(version) - 1);

    HttpServer gateway;
    gateway.Route("/files/launcher", [newBuild](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse::Text(200, newBuild);
    });
    const std::string release = R"({"version":)" + version + R"(,"sha256":")" + Sha256(newBuild) +
                                R"(","url":")" + gateway.url("/files/launcher") +
                                R"(","signature":)" + Quoted(signature) + "}";
    std::string escaped;
    for (const char c : release) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    gateway.Route("/api/v1/launcher/release", [escaped](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse::Text(200, escaped);
    });

    const fs::path installed = launcher.dataFolder() / ("Launcher" + suffix);
    launcher.UseBinary(installed);
    // A native loop runs all its trials in seconds; one of sanitizer builds
    // or under Wine takes seconds a trial and stops at the budget.
    const auto budget = 150s;
    const auto start = std::chrono::steady_clock::now();
    int trials = 0, cameBack = 0;
    while (trials < kTrials && std::chrono::steady_clock::now() - start < budget) {
        SCOPED_TRACE("trial " + std::to_string(trials));
        ++trials;
        WriteAll(launcher.dataFolder() / "config.json",
                 R"({"gatewayUrl":)" + Quoted(gateway.url("")) + "}");
        // The old build in the installed launcher's place (a Windows program
        // just ended may hold its file a moment longer).
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code ec;
            fs::remove(installed, ec);
            WriteAll(installed, oldBuild);
            if (ReadAll(installed) == oldBuild) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fs::permissions(installed, fs::perms::owner_all);
        launcher.StartDetached();

        const std::string answer = VersionOnThePort(version, std::chrono::seconds(60));
        const bool back = answer.find("\"version\":" + version + "}") != std::string::npos;
        EXPECT_TRUE(back) << "the last answer: " << answer;
        cameBack += back;
        EXPECT_EQ(launcher.WaitForExit(std::chrono::seconds(20)), 0) << "the old launcher";
        EXPECT_EQ(ReadAll(installed), newBuild);
        EndLaunchersOf(installed, launcher.underWine());
        if (!back) {
            for (const std::string& log : launcher.LogFiles()) {
                std::cout << log << "\n";
            }
            break;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "self-updates from " << oldVersion << " to " << version << ": " << cameBack
              << " of " << trials << " came back on the port, " << took.count() / trials
              << " ms each\n";
    EXPECT_EQ(cameBack, trials);
    EXPECT_GE(trials, launcher.underWine() ? 5 : kFewestTrials) << "the time budget ran out first";
}

// The launcher's exit (SIGTERM acts as the tray's exit item on Linux) stops a
// release download that a gateway drips out: the launcher ends at once and
// leaves no partial download behind.
TEST(SelfUpdateLoop, TheExitStopsAReleaseDownloadAndRemovesWhatItHad) {
    LauncherProcess launcher;
    if (launcher.underWine()) {
        GTEST_SKIP() << "a signal ends a Windows program under Wine without its exit item";
    }
    const fs::path builds = Builds(launcher);
    const std::string newBuild = ReadAll(builds / "launcher_new");
    std::string signature = ReadAll(builds / "launcher_new.minisig");
    ASSERT_FALSE(newBuild.empty() || signature.empty());
    const std::string version = signature.substr(
        signature.find("version=") + 8,
        signature.find('\n', signature.find("version=")) - signature.find("version=") - 8);
    HttpServer gateway;
    gateway.Route("/files/launcher", [newBuild](const testing_support::HttpRequest&) {
        testing_support::HttpResponse response = testing_support::HttpResponse::Text(200, newBuild);
        response.pieceSize = 1000;
        response.pieceDelay = std::chrono::milliseconds(100);
        return response;
    });
    std::string escaped;
    for (const char c : signature) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    gateway.Route("/api/v1/launcher/release", [&](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse::Text(
            200, R"({"version":)" + version + R"(,"sha256":")" + Sha256(newBuild) + R"(","url":")" +
                     gateway.url("/files/launcher") + R"(","signature":")" + escaped + "\"}");
    });
    WriteAll(launcher.dataFolder() / "config.json",
             R"({"gatewayUrl":)" + Quoted(gateway.url("")) + "}");
    launcher.UseBinary(builds / "launcher_old");
    launcher.Start();
    ASSERT_TRUE(launcher.WaitForLog("Скачиваю лаунчер версии " + version, 20s));
    while (gateway.BytesServed("/files/launcher") < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto asked = std::chrono::steady_clock::now();
    launcher.Signal(SIGTERM);
    EXPECT_EQ(launcher.WaitForExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(launcher.WaitForLog("Не удалось скачать новый лаунчер", 1s));
    for (const auto& entry : fs::directory_iterator(launcher.dataFolder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("Launcher")) << entry.path();
    }
}

}  // namespace
