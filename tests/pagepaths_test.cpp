// Which paths from a page the launcher refuses: shares and devices on
// Windows, and the launcher's own data folder, what is in it and what holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>

#include "pagepaths/pagepaths.h"
#include "platform/paths.h"
#include "support/path_spellings.h"
#include "support/temp_folder.h"

namespace {

using pagepaths::PathStyle;

TEST(PagePaths, SharesAndDevicesAreToldFromLocalPaths) {
    struct Case {
        std::string path;
        bool windows, posix;  // refused in that style
    };
    const std::vector<Case> cases = {
        {R"(\\host\share\games)", true, false}, {"//host/share/games", true, false},
        {R"(\/host/share)", true, false},       {R"(/\host\share)", true, false},
        {R"(\\?\C:\Games)", true, false},       {R"(\\?\UNC\host\share)", true, false},
        {R"(\\.\PhysicalDrive0)", true, false}, {R"(//./pipe/x)", true, false},
        {R"(\??\C:\Games)", true, false},       {R"(/??/UNC/host/share)", true, false},
        {R"(C:\Games\c1\)", false, false},      {"C:/Games//c1", false, false},
        {R"(\Games\c1)", false, false},         {"relative/c1", false, false},
        {R"(C:\\host\share)", false, false},    {"", false, false},
        {"/home/u/c1", false, false},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(pagepaths::IsNetworkOrDevicePath(row.path, PathStyle::windows), row.windows)
            << row.path;
        EXPECT_EQ(pagepaths::IsNetworkOrDevicePath(row.path, PathStyle::posix), row.posix)
            << row.path;
    }
}

TEST(PagePaths, InsideMeansBelowOnceCleaned) {
    struct Case {
        std::string folder, path;
        PathStyle style;
        bool inside;
    };
    const std::vector<Case> cases = {
        {R"(C:\Data\dustLoom)", R"(C:\Data\dustLoom\log)", PathStyle::windows, true},
        {R"(C:\Data\dustLoom\)", R"(c:/data/DUSTLOOM/log/)", PathStyle::windows, true},
        {R"(C:\Data\dustLoom)", R"(C:\Data\dustLoom)", PathStyle::windows, false},
        {R"(C:\Data\dustLoom)", R"(C:\Data\dustLoom2\x)", PathStyle::windows, false},
        {R"(C:\Data\dustLoom)", R"(C:\Data\dustLoom\..\x)", PathStyle::windows, false},
        {R"(C:\)", R"(C:\x)", PathStyle::windows, true},
        {"/data/dustLoom", "/data/dustLoom/x/../y", PathStyle::posix, true},
        {"/data/dustLoom", "/data/DUSTLOOM/y", PathStyle::posix, false},
        {"/", "/x", PathStyle::posix, true},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(pagepaths::IsInside(row.folder, row.path, row.style), row.inside)
            << row.folder << " / " << row.path;
    }
}

// Every text that reaches the data folder, a folder inside it or one that
// holds it is refused, whatever its spelling.
TEST(PagePaths, TheDataFolderWhatIsInItAndWhatHoldsItAreRefused) {
    testing_support::TempDataFolder data;
    const std::filesystem::path home = platform::DataFolderBase();
    std::filesystem::create_directories(home / "archive");
    const std::filesystem::path games = data.root() / "games";
    std::filesystem::create_directories(games);
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));

    std::vector<std::filesystem::path> refused = {
        home,
        home / "archive",
        home / "not-yet" / "made",
        home / "archive" / ".." / "log",
        games / ".." / home.lexically_relative(data.root()),
        home.parent_path(),  // holds the data folder
        data.root(),
        games / "..",
        home / "archive" / ".." / "..",
    };
    std::error_code ec;
    std::filesystem::create_directory_symlink(home, games / "link", ec);
    std::filesystem::create_directory_symlink(home.parent_path(), games / "up", ec);
    if (!ec) {
        refused.push_back(games / "link");
        refused.push_back(games / "link" / "archive");
        refused.push_back(games / "up");
    } else {
        std::cout << "links can't be made here; the link cases went untested\n";
    }
    // Another letter case names the same folder where the file system ignores case.
    std::string shouted = platform::Utf8(home);
    for (char& c : shouted) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (std::filesystem::exists(platform::PathFromUtf8(shouted))) {
        refused.push_back(platform::PathFromUtf8(shouted));
        refused.push_back(platform::PathFromUtf8(shouted) / "archive");
    }
    for (const std::filesystem::path& folder : {home, home / "archive", home.parent_path()}) {
        for (const std::filesystem::path& spelling : testing_support::SystemSpellings(folder)) {
            refused.push_back(spelling);
        }
    }
    for (const std::filesystem::path& folder : refused) {
        EXPECT_TRUE(pagepaths::RefusedFolder(platform::Utf8(folder))) << folder;
        EXPECT_TRUE(pagepaths::RefusedFolder(platform::Utf8(folder) + separator)) << folder;
    }
    for (const std::filesystem::path& allowed :
         {games, games / "not-yet", home.parent_path() / (platform::Utf8(home.filename()) + "2")}) {
        EXPECT_FALSE(pagepaths::RefusedFolder(platform::Utf8(allowed))) << allowed;
    }
}

}  // namespace
