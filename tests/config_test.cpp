// The settings: config.json loading and its exact text after each change,
// the "setConfig" and "getAllConfig" commands, the gateway address, and the
// autostart entry on this system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "support/broadcasts.h"
#include "support/temp_folder.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shlobj.h>

#include "platform/text_win32.h"
#endif

namespace {

using testing_support::CapturedBroadcasts;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::string_view kDefaultsFile =
    "{\n"
    "    \"isClientFilesArchive\": false,\n"
    "    \"autoStartLauncher\": false,\n"
    "    \"autoUpdateLauncher\": false,\n"
    "    \"downloadSpeedLimit\": 0,\n"
    "    \"downloadSpeedLimitWhilePlaying\": 0\n"
    "}\n";

// The end of a saved file whose limits are both 0.
const std::string kZeroLimits =
    "    \"downloadSpeedLimit\": 0,\n    \"downloadSpeedLimitWhilePlaying\": 0\n}\n";

// A fresh data folder (and, on Linux, configuration home) per test, and the
// settings loaded from it.
class Settings : public testing::Test {
  protected:
    Settings() : savedConfigHome_(platform::Environment("XDG_CONFIG_HOME")) {
        platform::SetEnvironment("XDG_CONFIG_HOME", platform::Utf8(data_.root() / "xdg-config"));
        config::LoadConfig();
    }
    ~Settings() override {
        config::FinishAutostartChanges();
        platform::SetEnvironment("XDG_CONFIG_HOME", savedConfigHome_);
    }

    std::filesystem::path ConfigFile() const { return data_.dataFolder() / "config.json"; }
    std::string StoredConfig() const { return ReadFile(ConfigFile()); }

    // The "getAllConfig" reply as a page receives it.
    std::string AllConfigReply() {
        CapturedBroadcasts page;
        config::GetAllConfig("");
        const auto messages = page.Wait(1);
        return messages.empty() ? "" : messages.front();
    }

    testing_support::TempDataFolder data_;
    std::string savedConfigHome_;
};

TEST_F(Settings, WithoutAFileTheDefaultsHoldAndNothingIsWritten) {
    EXPECT_EQ(
        AllConfigReply(),
        R"({"command":"getAllConfig","isClientFilesArchive":false,"autoStartLauncher":false,)"
        R"("autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})");
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    EXPECT_EQ(config::GatewayURL(), "");
    EXPECT_FALSE(config::IsClientFilesArchive());
}

TEST_F(Settings, LoadingTakesTheFirstValueByTheReadingRules) {
    struct Case {
        std::string file;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"autoStartLauncher": true})",
         R"({"command":"getAllConfig","isClientFilesArchive":false,"autoStartLauncher":true,"autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})"},
        {R"({"isClientFilesArchive": true, "noSuchSetting": [1, 2]})",
         R"({"command":"getAllConfig","isClientFilesArchive":true,"autoStartLauncher":false,"autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})"},
        {R"({"AUTOUPDATELAUNCHER": true})",
         R"({"command":"getAllConfig","isClientFilesArchive":false,"autoStartLauncher":false,"autoUpdateLauncher":true,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})"},
        {R"({"gatewayUrl": "https://gate.example"} and whatever follows)",
         R"({"command":"getAllConfig","isClientFilesArchive":false,"autoStartLauncher":false,"autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0,"gatewayUrl":"https://gate.example"})"},
        // The reply's own member never becomes a stored one.
        {R"({"command": "stale"})",
         R"({"command":"getAllConfig","isClientFilesArchive":false,"autoStartLauncher":false,"autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})"},
    };
    for (const Case& c : cases) {
        WriteFile(ConfigFile(), c.file);
        config::LoadConfig();
        EXPECT_EQ(AllConfigReply(), c.reply) << c.file;
    }
}

TEST_F(Settings, TheNextSaveRewritesAllStoredMembersOnly) {
    WriteFile(ConfigFile(), R"({"autoStartLauncher": true, "noSuchSetting": 1})");
    config::LoadConfig();
    config::SetConfig(R"({"command":"setConfig","param":"isClientFilesArchive","value":true})");
    EXPECT_EQ(StoredConfig(),
              "{\n"
              "    \"isClientFilesArchive\": true,\n"
              "    \"autoStartLauncher\": true,\n"
              "    \"autoUpdateLauncher\": false,\n"
              "    \"downloadSpeedLimit\": 0,\n"
              "    \"downloadSpeedLimitWhilePlaying\": 0\n"
              "}\n");
    EXPECT_TRUE(config::IsClientFilesArchive());
}

TEST_F(Settings, AnUnreadableFileIsSetAsideAndTheDefaultsHold) {
    const std::filesystem::path broken = data_.dataFolder() / "config.json.broken";
    // An empty file and one cut short are what a power cut during a save leaves.
    for (const std::string file : {"", "   \n", "not json", "{\n    \"isClientFilesArchive\": tr",
                                   R"({"autoStartLauncher": "yes"})",
                                   R"({"isClientFilesArchive": 1})", R"({"gatewayUrl": 5})"}) {
        WriteFile(ConfigFile(), R"({"isClientFilesArchive": true, "gatewayUrl": "http://a"})");
        config::LoadConfig();
        ASSERT_TRUE(config::IsClientFilesArchive());

        // Replaces the file set aside by an earlier start.
        WriteFile(broken, "older");
        WriteFile(ConfigFile(), file);
        testing::internal::CaptureStderr();
        config::LoadConfig();
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(
            AllConfigReply(),
            R"({"command":"getAllConfig","isClientFilesArchive":false,)"
            R"("autoStartLauncher":false,"autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0})")
            << file;
        EXPECT_FALSE(std::filesystem::exists(ConfigFile())) << file;
        EXPECT_EQ(ReadFile(broken), file);
        EXPECT_THAT(log, testing::HasSubstr("config.json can't be read (")) << log;
        EXPECT_THAT(log, testing::HasSubstr(platform::Utf8(broken))) << log;
    }
    // The next save writes a whole new file and leaves the broken one for a look.
    config::SetConfig(R"({"command":"setConfig","param":"autoUpdateLauncher","value":true})");
    EXPECT_EQ(StoredConfig(),
              "{\n    \"isClientFilesArchive\": false,\n    \"autoStartLauncher\": false,\n"
              "    \"autoUpdateLauncher\": true,\n" +
                  kZeroLimits);
    EXPECT_TRUE(std::filesystem::exists(broken));
}

TEST_F(Settings, SetConfigChangesOneSettingAndAlwaysSaves) {
    struct Case {
        std::string message;
        std::string file;  // empty: no file written
    };
    const Case cases[] = {
        {R"({"command":"setConfig","param":"autoUpdateLauncher","value":true})",
         "{\n    \"isClientFilesArchive\": false,\n    \"autoStartLauncher\": false,\n"
         "    \"autoUpdateLauncher\": true,\n" +
             kZeroLimits},
        {R"({"command":"setConfig","param":"isClientFilesArchive","value":true})",
         "{\n    \"isClientFilesArchive\": true,\n    \"autoStartLauncher\": false,\n"
         "    \"autoUpdateLauncher\": false,\n" +
             kZeroLimits},
        // Names that no setting has, also in other letter case: saved unchanged.
        {R"({"command":"setConfig","param":"noSuchSetting","value":true})",
         std::string(kDefaultsFile)},
        {R"({"command":"setConfig","param":"AutoUpdateLauncher","value":true})",
         std::string(kDefaultsFile)},
        {R"({"command":"setConfig"})", std::string(kDefaultsFile)},
        // The member names of the request match without regard to case.
        {R"({"command":"setConfig","PARAM":"autoUpdateLauncher","Value":true})",
         "{\n    \"isClientFilesArchive\": false,\n    \"autoStartLauncher\": false,\n"
         "    \"autoUpdateLauncher\": true,\n" +
             kZeroLimits},
        // Unreadable requests change and save nothing.
        {R"({"command":"setConfig","param":"autoUpdateLauncher","value":"true"})", ""},
        {R"({"command":"setConfig","param":7,"value":true})", ""},
        {R"({"command":"setConfig"} trailing)", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ConfigFile());
        config::LoadConfig();
        CapturedBroadcasts page;
        config::SetConfig(c.message);
        if (c.file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(ConfigFile())) << c.message;
        } else {
            EXPECT_EQ(StoredConfig(), c.file) << c.message;
        }
        EXPECT_THAT(page.Settled(std::chrono::milliseconds(50)), testing::IsEmpty()) << c.message;
    }
}

// The limits take a whole number, the switches a truth value; a value of
// the other kind, a negative one or a fraction is refused as unreadable and
// leaves the settings and the file as they were.
TEST_F(Settings, SpeedLimitsTakeWholeNumbersAndRefuseEverythingElse) {
    config::SetConfig(R"({"command":"setConfig","param":"downloadSpeedLimit","value":100})");
    const std::string before = StoredConfig();
    struct Case {
        std::string request;  // the member after "param"
        std::uint32_t always, whilePlaying;
        bool saved;
    };
    const Case cases[] = {
        {R"("downloadSpeedLimit","value":4096)", 4096, 0, true},
        {R"("downloadSpeedLimitWhilePlaying","value":512)", 100, 512, true},
        {R"("downloadSpeedLimit","value":0)", 0, 0, true},
        {R"("downloadSpeedLimit")", 0, 0, true},              // no value: 0, as no value is false
        {R"("DOWNLOADSPEEDLIMIT","value":5)", 100, 0, true},  // no such name: saved unchanged
        {R"("downloadSpeedLimit","value":true)", 100, 0, false},
        {R"("downloadSpeedLimit","value":"4096")", 100, 0, false},
        {R"("downloadSpeedLimit","value":-1)", 100, 0, false},
        {R"("downloadSpeedLimit","value":1.5)", 100, 0, false},
        {R"("downloadSpeedLimit","value":4294967296)", 100, 0, false},
        {R"("autoUpdateLauncher","value":1)", 100, 0, false},
    };
    for (const Case& c : cases) {
        WriteFile(ConfigFile(), before);
        config::LoadConfig();
        testing::internal::CaptureStderr();
        CapturedBroadcasts page;
        config::SetConfig(R"({"command":"setConfig","param":)" + c.request + "}");
        const std::string log = testing::internal::GetCapturedStderr();
        const config::SpeedLimits limits = config::DownloadSpeedLimits();
        EXPECT_EQ(limits.always, c.always) << c.request;
        EXPECT_EQ(limits.whilePlaying, c.whilePlaying) << c.request;
        EXPECT_THAT(page.Settled(std::chrono::milliseconds(50)), testing::IsEmpty()) << c.request;
        if (!c.saved) {
            EXPECT_EQ(StoredConfig(), before) << c.request;
            EXPECT_THAT(log, testing::HasSubstr("value")) << c.request;
            continue;
        }
        EXPECT_THAT(
            StoredConfig(),
            testing::HasSubstr("    \"downloadSpeedLimit\": " + std::to_string(c.always) + ",\n"))
            << c.request;
        EXPECT_THAT(AllConfigReply(),
                    testing::HasSubstr(R"("downloadSpeedLimit":)" + std::to_string(c.always) +
                                       R"(,"downloadSpeedLimitWhilePlaying":)" +
                                       std::to_string(c.whilePlaying) + "}"))
            << c.request;
    }
}

// A file written before the limits existed reads them as 0; one with a limit
// that isn't a whole number of KiB per second is unreadable like any other.
TEST_F(Settings, ConfigFilesOldAndNew) {
    struct Case {
        std::string file;
        bool readable;
        std::uint32_t always, whilePlaying;
    };
    const Case cases[] = {
        {"{\n    \"isClientFilesArchive\": true,\n    \"autoStartLauncher\": false,\n"
         "    \"autoUpdateLauncher\": false\n}\n",
         true, 0, 0},
        {R"({"downloadSpeedLimit": 2048, "downloadSpeedLimitWhilePlaying": 256})", true, 2048, 256},
        {R"({"DownloadSpeedLimitWhilePlaying": 7})", true, 0, 7},
        {R"({"downloadSpeedLimit": -5})", false, 0, 0},
        {R"({"downloadSpeedLimit": 10.5})", false, 0, 0},
        {R"({"downloadSpeedLimitWhilePlaying": false})", false, 0, 0},
    };
    for (const Case& c : cases) {
        WriteFile(ConfigFile(), c.file);
        testing::internal::CaptureStderr();
        config::LoadConfig();
        const std::string log = testing::internal::GetCapturedStderr();
        const config::SpeedLimits limits = config::DownloadSpeedLimits();
        EXPECT_EQ(limits.always, c.always) << c.file;
        EXPECT_EQ(limits.whilePlaying, c.whilePlaying) << c.file;
        EXPECT_EQ(std::filesystem::exists(ConfigFile()), c.readable) << c.file;
        EXPECT_EQ(log.find("config.json can't be read") != std::string::npos, !c.readable)
            << c.file;
    }
}

TEST_F(Settings, SavingLeavesNoScratchFilesBehind) {
    for (int i = 0; i < 3; ++i) {
        config::SetConfig(R"({"command":"setConfig","param":"autoUpdateLauncher","value":true})");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_.dataFolder())) {
        names.push_back(platform::Utf8(entry.path().filename()));
    }
    EXPECT_THAT(names, testing::ElementsAre("config.json"));
}

TEST_F(Settings, TheGatewayKeepsSchemeAndHostOfAnAbsoluteUrl) {
    struct Case {
        std::string text;
        std::string kept;  // empty: ignored
    };
    const Case cases[] = {
        {"  HTTPS://Gate.Example:8443/api/v1/launcher?x=1#top \t\n", "https://Gate.Example:8443"},
        {"http://user:secret@gate.example/path", "http://gate.example"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"gate.example", ""},
        {"gate.example:8080", ""},
        {"localhost:8080/release", ""},
        {":8080", ""},
        {"", ""},
        {"http://gate.example:port/", ""},
        {"http://gate%zz.example/", ""},
        {"http://gate.example/\x01", ""},
        {"http:///only/a/path", ""},
        {"file:///C:/Games", ""},
        {"mailto:someone@gate.example", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ConfigFile());
        config::LoadConfig();
        config::RememberGateway(c.text);
        EXPECT_EQ(config::GatewayURL(), c.kept) << c.text;
        if (c.kept.empty()) {
            EXPECT_FALSE(std::filesystem::exists(ConfigFile())) << c.text;
        } else {
            EXPECT_EQ(StoredConfig(),
                      "{\n    \"isClientFilesArchive\": false,\n    \"autoStartLauncher\": false,\n"
                      "    \"autoUpdateLauncher\": false,\n    \"downloadSpeedLimit\": 0,\n"
                      "    \"downloadSpeedLimitWhilePlaying\": 0,\n    \"gatewayUrl\": \"" +
                          c.kept + "\"\n}\n")
                << c.text;
        }
    }
}

TEST_F(Settings, TheSameGatewayAgainWritesNothing) {
    config::RememberGateway("https://gate.example/api/v1/launcher/release");
    std::filesystem::remove(ConfigFile());
    config::RememberGateway("https://gate.example/other/path");
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    // An invalid address keeps the stored one.
    config::RememberGateway("gate.example:80");
    EXPECT_EQ(config::GatewayURL(), "https://gate.example");
    config::RememberGateway("https://gate2.example");
    EXPECT_EQ(config::GatewayURL(), "https://gate2.example");
    EXPECT_THAT(StoredConfig(), testing::HasSubstr(R"("gatewayUrl": "https://gate2.example")"));
    EXPECT_THAT(
        AllConfigReply(),
        testing::EndsWith(
            R"("autoUpdateLauncher":false,"downloadSpeedLimit":0,"downloadSpeedLimitWhilePlaying":0,"gatewayUrl":"https://gate2.example"})"));
}

// What the autostart entry on disk says.
struct EntryFacts {
    std::string target;
    std::string icon;
    int windowStyle = 0;
};

#ifdef _WIN32
// Reads the shortcut back through the shell's own link object, independent of
// the scripting object that wrote it.
EntryFacts ReadEntry(const std::filesystem::path& entry) {
    EntryFacts facts;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            if (SUCCEEDED(file->Load(entry.c_str(), STGM_READ))) {
                wchar_t text[MAX_PATH * 2] = {};
                if (SUCCEEDED(link->GetPath(text, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) {
                    facts.target = platform::Narrow(text);
                }
                int index = -1;
                if (SUCCEEDED(link->GetIconLocation(text, MAX_PATH * 2, &index))) {
                    facts.icon = platform::Narrow(text);
                }
                link->GetShowCmd(&facts.windowStyle);
            }
            file->Release();
        }
        link->Release();
    }
    CoUninitialize();
    return facts;
}
#else
EntryFacts ReadEntry(const std::filesystem::path& entry) {
    EntryFacts facts;
    const std::string text = ReadFile(entry);
    const auto exec = text.find("\nExec=");
    if (exec != std::string::npos) {
        facts.target = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
    }
    facts.windowStyle = 1;
    return facts;
}
#endif

class Autostart : public Settings {
  protected:
    Autostart() {
        Result<std::filesystem::path> path = platform::AutostartEntryPath();
        if (path) {
            entry_ = *path;
            // Windows has the Startup folder from the start; it is never made here.
            std::filesystem::create_directories(entry_.parent_path());
        }
    }
    std::filesystem::path entry_;
};

TEST_F(Autostart, TurningItOnTwiceLeavesOneEntryForTheInstalledLauncher) {
    ASSERT_FALSE(entry_.empty());
#ifdef _WIN32
    EXPECT_EQ(entry_.filename(), "Launcher.lnk");
    EXPECT_EQ(entry_.parent_path(), data_.root() / "profile" / "AppData" / "Roaming" / "Microsoft" /
                                        "Windows" / "Start Menu" / "Programs" / "Startup");
#else
    EXPECT_EQ(entry_, data_.root() / "xdg-config" / "autostart" / "Launcher.desktop");
#endif
    ASSERT_EQ(config::setAutoStartLauncher(true).error(), "");
    ASSERT_EQ(config::setAutoStartLauncher(true).error(), "");

    std::vector<std::filesystem::path> entries;
    for (const auto& found : std::filesystem::directory_iterator(entry_.parent_path())) {
        entries.push_back(found.path());
    }
    EXPECT_THAT(entries, testing::ElementsAre(entry_));
    const std::string launcher = platform::Utf8(
        data_.dataFolder() / ("Launcher" + std::string(platform::ExecutableSuffix())));
    const EntryFacts facts = ReadEntry(entry_);
#ifdef _WIN32
    EXPECT_EQ(facts.target, launcher);
    EXPECT_EQ(facts.icon, launcher);
    EXPECT_EQ(facts.windowStyle, SW_SHOWNORMAL);
#else
    EXPECT_EQ(facts.target, "\"" + launcher + "\"");
    EXPECT_EQ(ReadFile(entry_), "[Desktop Entry]\nType=Application\nName=Launcher\nExec=\"" +
                                    launcher +
                                    "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
#endif
}

TEST_F(Autostart, TurningItOffRemovesTheEntryOrSaysWhyNot) {
    ASSERT_EQ(config::setAutoStartLauncher(true).error(), "");
    ASSERT_EQ(config::setAutoStartLauncher(false).error(), "");
    EXPECT_FALSE(std::filesystem::exists(entry_));

    testing::internal::CaptureStdout();
    const Status again = config::setAutoStartLauncher(false);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(again.ok());
    EXPECT_THAT(console,
                testing::StartsWith("Failed to delete file " + platform::Utf8(entry_) + ": "));
    EXPECT_THAT(console, testing::Not(testing::EndsWith("\n")));
}

TEST_F(Autostart, WithoutAProfileFolderNothingIsWritten) {
#ifdef _WIN32
    platform::SetEnvironment("USERPROFILE", "");
    EXPECT_EQ(config::setAutoStartLauncher(true).error(), "not dir %USERPROFILE%");
#else
    platform::SetEnvironment("XDG_CONFIG_HOME", "");
    platform::SetEnvironment("HOME", "");
    EXPECT_FALSE(config::setAutoStartLauncher(true).ok());
#endif
    EXPECT_FALSE(std::filesystem::exists(entry_));
}

TEST_F(Autostart, QuickChangesEndAsTheLastOne) {
    for (const bool last : {true, false, true}) {
        for (const bool value : {!last, last, !last, last}) {
            config::SetConfig(
                std::string(R"({"command":"setConfig","param":"autoStartLauncher","value":)") +
                (value ? "true" : "false") + "}");
        }
        config::FinishAutostartChanges();
        EXPECT_EQ(std::filesystem::exists(entry_), last);
        EXPECT_THAT(StoredConfig(), testing::HasSubstr(last ? R"("autoStartLauncher": true)"
                                                            : R"("autoStartLauncher": false)"));
    }
    // No "value" counts as false: the entry goes.
    config::SetConfig(R"({"command":"setConfig","param":"autoStartLauncher"})");
    config::FinishAutostartChanges();
    EXPECT_FALSE(std::filesystem::exists(entry_));
}

#ifndef _WIN32
TEST_F(Autostart, TheExecLineQuotesThePathOfTheLauncher) {
    platform::SetEnvironment("XDG_DATA_HOME", platform::Utf8(data_.root() / "my $data \"x\" 100%"));
    ASSERT_EQ(config::setAutoStartLauncher(true).error(), "");
    const std::string folder = platform::Utf8(data_.root());
    EXPECT_EQ(ReadEntry(entry_).target,
              "\"" + folder + "/my \\\\$data \\\\\"x\\\\\" 100%%/dustLoom/Launcher\"");
}
#endif

}  // namespace
