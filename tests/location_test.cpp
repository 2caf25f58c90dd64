// The folder browser: drive roots, sub-folder lists, and the registration
// reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "files/files.h"
#include "location/location.h"
#include "pagepaths/pagepaths.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "support/broadcasts.h"
#include "support/temp_folder.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CapturedBroadcasts;

// On Windows the preferred separator is a wide character, so it is narrowed before it can join
// UTF-8 text. Expected folder names below end with this one-character string.
const std::string kSeparator(1, static_cast<char>(std::filesystem::path::preferred_separator));

// Appends `text` to a comma-separated list.
void AddListed(std::string& list, const std::string& text) {
    // The comma goes in front of each item but the first, so the joined list has no stray comma
    // and stays valid inside a JSON array.
    if (!list.empty()) {
        list += ',';
    }
    list += text;
}

// Gives the text as a JSON string with its quotes and escapes, so a Windows path shows up with
// doubled backslashes just as in a reply. If encoding fails the result is empty, and the
// comparison that uses it fails instead of reading a missing value.
std::string Quoted(std::string_view text) {
    Result<std::string> encoded = json::Encode(std::string(text));
    return encoded ? *encoded : "";
}

TEST(DriveMask, NamesTheLettersOfItsLowBits) {
    struct Case {
        std::uint32_t mask;
        std::vector<std::string> roots;
    };
    // Bit n stands for the letter n places after A: 0b1101 has bits 0, 2 and 3 set, hence A, C and
    // D, and bit 25 is Z. The last mask sets only bits 26 to 31, which name no letter and must be
    // ignored.
    const Case cases[] = {
        {0, {}},
        {0b1101, {"A:\\", "C:\\", "D:\\"}},
        {1u << 25, {"Z:\\"}},
        {~std::uint32_t{0} << 26, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::DriveRootsOfMask(c.mask), c.roots) << c.mask;
    }
}

TEST(FolderBrowser, AnEmptyOrDotNameAsksForTheDrives) {
    // The expected list comes from the machine itself, because the drives present on Windows
    // differ from one computer to the next.
    const std::vector<std::string> drives = location::windowsDrives();
    ASSERT_THAT(drives, testing::Not(IsEmpty()));
#ifdef _WIN32
    EXPECT_THAT(drives, testing::Contains("C:\\"));
#else
    EXPECT_THAT(drives, ElementsAre("/"));
#endif
    std::string list;
    for (const std::string& drive : drives) {
        AddListed(list, Quoted(drive));
    }
    // Replies are compared as whole strings, so the spelling "directry" and the order of the keys
    // are part of what the page relies on.
    const std::string reply = R"({"command":"directry","directory":"","folders":[)" + list + "]}";
    for (const std::string message :
         {R"({"command":"getDirectory"})", R"({"command":"getDirectory","dirname":""})",
          R"({"command":"getDirectory","dirname":"."})",
          R"({"command":"getDirectory","dirname":".\\"})",
          R"({"command":"getDirectory","dirname":null})",
          // An unreadable request reads as no name at all.
          R"({"command":"getDirectory","dirname":5})"}) {
        // A fresh capture for each message, set up before the call, keeps one request's reply from
        // being counted for the next.
        CapturedBroadcasts page;
        location::GetDirectories(message);
        EXPECT_THAT(page.Wait(1), ElementsAre(reply)) << message;
    }
}

class Folders : public testing::Test {
  protected:
    Folders() {
        // Names chosen so that byte order differs from any case-blind order.
        for (const char* name : {"b", "Zed", "C", ".hidden", "a", "Ünïcode"}) {
            std::filesystem::create_directories(root() / platform::PathFromUtf8(name));
        }
        testing_support::WriteFile(root() / "file.txt", "not a folder");
        testing_support::WriteFile(root() / "a" / "inside.txt", "a file inside");
        // The overload with an error code doesn't throw where the system forbids links. The
        // outcome goes to hasLink_, and the tests still run without the link.
        std::error_code ec;
        std::filesystem::create_directory_symlink(root() / "b", root() / "link", ec);
        hasLink_ = !ec;
    }
    const std::filesystem::path& root() const { return scratch_.path(); }
    std::string Text(const std::filesystem::path& path) const { return platform::Utf8(path); }

    testing_support::TempFolder scratch_;
    bool hasLink_ = false;
};

TEST_F(Folders, SubFoldersComeInByteOrderWithoutFilesOrLinks) {
    const std::string dirname = Text(root()) + kSeparator;
    CapturedBroadcasts page;
    location::GetDirectories(R"({"command":"getDirectory","dirname":)" + Quoted(dirname) + "}");
    std::string folders;
    // In UTF-8 bytes the names start with 0x2E, 0x43, 0x5A, 0x61, 0x62 and 0xC3, so capitals
    // precede small letters and "Ü" comes last. "file.txt" and "link" are left out of the expected
    // list.
    for (const char* name : {".hidden", "C", "Zed", "a", "b", "Ünïcode"}) {
        AddListed(folders, Quoted(dirname + name + kSeparator));
    }
    EXPECT_THAT(page.Wait(1), ElementsAre(R"({"command":"directry","directory":)" +
                                          Quoted(dirname) + R"(,"folders":[)" + folders + "]}"));
    if (!hasLink_) {
        std::cout << "links can't be made here; the link case went untested\n";
    }
}

TEST_F(Folders, EntriesAreCleanedWhileTheRequestIsEchoed) {
    // Doubled and foreign separators, "." and ".." elements, no final separator.
    std::string dirname = Text(root() / "a" / ".." / ".") + "//b";
    // On Windows this turns every separator into the foreign one; elsewhere the path already uses
    // slashes and the doubled one before "b" is what needs cleaning.
    std::replace(dirname.begin(), dirname.end(), '\\', '/');
    std::filesystem::create_directories(root() / "b" / "Sub");
    std::optional<location::FolderReply> reply = location::ReadFolderReply(dirname);
    ASSERT_TRUE(reply.has_value());
    // Dir must equal the request byte for byte, uncleaned, while the entries below are built from
    // the cleaned path.
    EXPECT_EQ(reply->Dir, dirname);
    ASSERT_TRUE(reply->Folders.has_value());
    EXPECT_THAT(*reply->Folders, ElementsAre(Text(root() / "b" / "Sub") + kSeparator));
}

TEST_F(Folders, FoldersPastTheClassicWindowsLimitAreListed) {
    std::filesystem::path deep = root() / "a";
    // Five names of 60 letters with their separators add 305 characters to the root, past the
    // classic limit of 260, while each single name stays well under the usual 255.
    for (const char letter : {'p', 'q', 'r', 's', 't'}) {
        deep /= std::string(60, letter);
    }
    std::filesystem::create_directories(deep / "last");
    ASSERT_GT(Text(deep).size(), 300u);
    std::optional<location::FolderReply> reply = location::ReadFolderReply(Text(deep));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->Folders.has_value());
    EXPECT_THAT(*reply->Folders, ElementsAre(Text(deep / "last") + kSeparator));
}

// Folder "a" holds just a file, so the reply carries null and not an empty array. The request also
// lacks a final separator, and the echo keeps it that way.
TEST_F(Folders, AFolderWithoutSubFoldersListsNull) {
    CapturedBroadcasts page;
    const std::string dirname = Text(root() / "a");
    location::GetDirectories(R"({"command":"getDirectory","dirname":)" + Quoted(dirname) + "}");
    EXPECT_THAT(page.Wait(1), ElementsAre(R"({"command":"directry","directory":)" +
                                          Quoted(dirname) + R"(,"folders":null})"));
}

TEST_F(Folders, AFileOrAMissingFolderGetsNoReply) {
    for (const std::filesystem::path& path :
         {root() / "file.txt", root() / "missing", root() / "missing" / "deeper"}) {
        // Both layers are checked: the reader returns no value, and the page then gets no
        // broadcast, neither an error nor an empty list.
        CapturedBroadcasts page;
        EXPECT_FALSE(location::ReadFolderReply(Text(path)).has_value()) << path;
        location::GetDirectories(R"({"command":"getDirectory","dirname":)" + Quoted(Text(path)) +
                                 "}");
        EXPECT_THAT(page.Settled(std::chrono::milliseconds(50)), IsEmpty()) << path;
    }
}

class Registration : public testing::Test {
  protected:
    // Each test gets a new data folder, so a client registered in one test can't turn up as a
    // duplicate in another.
    testing_support::TempDataFolder data_;
};

// Folders a page may not register: nothing is stored, and the reply says so.
TEST_F(Registration, TheDataFolderAndSharesAreNoClientFolders) {
    const std::filesystem::path home = platform::DataFolderBase();
    std::vector<std::string> refused = {platform::Utf8(home),
                                        platform::Utf8(home / "archive") + kSeparator};
    // Elsewhere these strings are ordinary local names, so they join the refused list only under
    // Windows path rules.
    if (pagepaths::NativePathStyle() == pagepaths::PathStyle::windows) {
        for (const char* path :
             {R"(\\host\share\c1\)", "//host/share/c1/", R"(\\?\C:\c1\)", R"(\\.\C:\c1\)"}) {
            refused.push_back(path);
        }
    }
    for (const std::string& dir : refused) {
        CapturedBroadcasts page;
        files::ClientChronicleSave request;
        request.Chronicle = "c1";
        request.Dir = dir;
        location::SaveDirectory(*json::Encode(request));
        EXPECT_THAT(
            page.Settled(),
            ElementsAre(
                R"({"command":"saveDirectory","error":"Эта папка не может быть папкой клиента"})"))
            << dir;
    }
    // The error reply alone wouldn't prove that nothing was stored. One look after the loop is
    // enough, since every request names the same chronicle.
    EXPECT_FALSE(files::ReadFolderList("c1")->Clients.has_value());
}

TEST(FolderBrowser, SharesAndDevicesAreNotOpened) {
    if (pagepaths::NativePathStyle() != pagepaths::PathStyle::windows) {
        GTEST_SKIP() << "shares and devices are Windows paths";
    }
    // Shares are tried with both kinds of slash, and the device prefixes even when they lead to a
    // local drive such as C.
    for (const char* dirname : {R"(\\host\share\)", "//host/share/", R"(\\?\C:\)", R"(\\.\C:\)"}) {
        CapturedBroadcasts page;
        EXPECT_FALSE(location::ReadFolderReply(dirname).has_value()) << dirname;
        location::GetDirectories(R"({"command":"getDirectory","dirname":)" + Quoted(dirname) + "}");
        EXPECT_THAT(page.Settled(std::chrono::milliseconds(50)), IsEmpty()) << dirname;
    }
}

// The blocks build on each other: the first stores the folder, the second sends the same message
// to meet the duplicate, so their order matters.
TEST_F(Registration, TheSaveReplyFollowsWhateverTheStoreDid) {
    const std::string message =
        R"({"command":"saveDirectoryClient","chronicle":"c1","dir":"D:\\c1\\","serverID":1})";
    // A reply with a null error ends all three cases, including the duplicate and the unreadable
    // message.
    constexpr std::string_view kSaved = R"({"command":"saveDirectory","error":null})";
    {
        CapturedBroadcasts page;
        location::SaveDirectory(message);
        // The list comes from a task of its own: either order.
        EXPECT_THAT(page.Wait(2),
                    testing::UnorderedElementsAre(
                        std::string(kSaved),
                        R"({"command":"getChronicleDirectory","clients":[{"id":1,)"
                        R"("chronicle":"c1","dir":"D:\\c1\\","serverID":1,"defaultDir":1}]})"));
    }
    {
        // Here the order is fixed: the error about the duplicate comes first, then the usual
        // reply. No new client list is sent, as nothing was added.
        CapturedBroadcasts page;
        location::SaveDirectory(message);
        EXPECT_THAT(page.Settled(),
                    ElementsAre(R"({"command":"error","message":"Такая папка уже есть"})",
                                std::string(kSaved)));
    }
    {
        // A message that can't be parsed stores nothing and brings no error message, only the
        // reply itself.
        CapturedBroadcasts page;
        location::SaveDirectory("{broken");
        EXPECT_THAT(page.Settled(), ElementsAre(std::string(kSaved)));
    }
}

}  // namespace
