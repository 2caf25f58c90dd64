// Which paths from a page the launcher refuses: shares and devices on
// Windows, and the launcher's own data folder with everything inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagepaths/pagepaths.h"
#include "platform/paths.h"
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

TEST(PagePaths, TheDataFolderAndWhatIsInItAreRefused) {
    testing_support::TempDataFolder data;
    const std::filesystem::path home = platform::DataFolderBase();
    std::filesystem::create_directories(home / "archive");
    const std::filesystem::path games = data.root() / "games";
    std::filesystem::create_directories(games);
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));

    for (const std::filesystem::path& refused :
         {home, home / "archive", home / "not-yet" / "made", home / "archive" / ".." / "log",
          games / ".." / home.lexically_relative(data.root())}) {
        EXPECT_TRUE(pagepaths::RefusedFolder(platform::Utf8(refused))) << refused;
        EXPECT_TRUE(pagepaths::RefusedFolder(platform::Utf8(refused) + separator)) << refused;
    }
    for (const std::filesystem::path& allowed :
         {games, data.root(), home.parent_path(),
          home.parent_path() / (platform::Utf8(home.filename()) + "2")}) {
        EXPECT_FALSE(pagepaths::RefusedFolder(platform::Utf8(allowed))) << allowed;
    }

    // A link to the data folder leads into it all the same.
    std::error_code ec;
    std::filesystem::create_directory_symlink(home, games / "link", ec);
    if (!ec) {
        EXPECT_TRUE(pagepaths::RefusedFolder(platform::Utf8(games / "link" / "archive")));
    } else {
        std::cout << "links can't be made here; the link case went untested\n";
    }
}

}  // namespace
