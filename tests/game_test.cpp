// The game start: the program path, the words of "args", and real starts of
// a probe program from a registered client folder, with the replies the pages
// get when something fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "files/files.h"
#include "game/game.h"
#include "game/program_path.h"
#include "log/log.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "sockets/registry.h"
#include "support/broadcasts.h"
#include "support/selfupdate_child.h"
#include "support/selfupdate_log.h"
#include "support/temp_folder.h"

namespace {

using pagepaths::PathStyle;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::ReadFile;

// None of these folders exist: the path is worked out from the text alone. The style is an
// argument, so the Windows rules are tested on other systems too.
TEST(ProgramPath, JoinsAndCleansLexically) {
    struct Case {
        std::string folder, application;
        PathStyle style;
        std::string expected;
    };
    // Steps above a root are dropped: C:/Games/c1 has two folders to climb, so four ".." still end
    // at C:\. Without a folder there is no root to stop at, and a leading ".." stays. In the posix
    // style a backslash is an ordinary character of a name and separates nothing.
    const std::vector<Case> cases = {
        {"C:/Games/c1", "bin/game.exe", PathStyle::windows, R"(C:\Games\c1\bin\game.exe)"},
        {"C:/Games/c1/", "./bin//game.exe", PathStyle::windows, R"(C:\Games\c1\bin\game.exe)"},
        {"C:/Games/c1", "../c2/system/./game.exe", PathStyle::windows,
         R"(C:\Games\c2\system\game.exe)"},
        {"C:/Games/c1", "../../../../x.exe", PathStyle::windows, R"(C:\x.exe)"},
        {"//server/share/c1", "bin/game.exe", PathStyle::windows,
         R"(\\server\share\c1\bin\game.exe)"},
        {"", "bin/../game.exe", PathStyle::windows, "game.exe"},
        {"", "../game.exe", PathStyle::windows, R"(..\game.exe)"},
        {"", "", PathStyle::windows, ""},
        {"C:", "game.exe", PathStyle::windows, R"(C:\game.exe)"},
        {"/home/u/c1", "bin/../game", PathStyle::posix, "/home/u/c1/game"},
        {"/home/u/c1", "..//../../../game", PathStyle::posix, "/game"},
        {"/home/u/c1", R"(bin\game.exe)", PathStyle::posix, R"(/home/u/c1/bin\game.exe)"},
        {"", "./game", PathStyle::posix, "game"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(game::ProgramPath(row.folder, row.application, row.style), row.expected)
            << row.folder << " + " << row.application;
    }
}

// ProgramInFolder joins like ProgramPath, but gives a path only when the result lies below the
// folder.
TEST(ProgramPath, OnlyAProgramInsideTheClientFolderIsStarted) {
    struct Case {
        std::string folder, application;
        PathStyle style;
        std::optional<std::string> program;  // nothing: refused
    };
    // What counts is where the path ends, so "bin/../game.exe" passes. Whole names are compared:
    // c1x begins with c1 and is still another folder. "", "." and "bin/.." all end at the folder
    // itself, which is no program. A posix "/bin/sh" is joined below the folder and so stays
    // inside.
    const std::vector<Case> cases = {
        {"C:/Games/c1/", "bin/game.exe", PathStyle::windows, R"(C:\Games\c1\bin\game.exe)"},
        {"C:/Games/c1", "bin/../game.exe", PathStyle::windows, R"(C:\Games\c1\game.exe)"},
        // The same folder in other letters, as Windows sees it.
        {"C:/Games/c1", "../C1/game.exe", PathStyle::windows, R"(C:\Games\C1\game.exe)"},
        {"C:/", "game.exe", PathStyle::windows, R"(C:\game.exe)"},
        {"C:/Games/c1", "../c2/game.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "../c1x/game.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "bin/../../../Windows/x.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", ".", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "bin/..", PathStyle::windows, std::nullopt},
        // Names Windows reads otherwise: ".. " and "..." climb, ":" names a
        // drive or a stream.
        {"C:/Games/c1", ".. /x.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "bin/.../x.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "game.exe.", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "game.exe:hidden", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "D:x.exe", PathStyle::windows, std::nullopt},
        {"C:/Games/c1", "C:/Windows/x.exe", PathStyle::windows, std::nullopt},
        {"/home/u/c1", "bin/game", PathStyle::posix, "/home/u/c1/bin/game"},
        {"/home/u/c1", "game.sh. ", PathStyle::posix, "/home/u/c1/game.sh. "},
        {"/home/u/c1", "../c1-other/game", PathStyle::posix, std::nullopt},
        {"/home/u/c1", "../C1/game", PathStyle::posix, std::nullopt},
        {"/home/u/c1", "/bin/sh", PathStyle::posix, "/home/u/c1/bin/sh"},
        {"", "game", PathStyle::posix, std::nullopt},
    };
    for (const Case& row : cases) {
        const Result<std::string> program =
            game::ProgramInFolder(row.folder, row.application, row.style);
        if (row.program) {
            ASSERT_TRUE(program) << row.folder << " + " << row.application << ": "
                                 << program.error();
            EXPECT_EQ(*program, *row.program) << row.folder << " + " << row.application;
        } else {
            // Every refusal has the same text, whichever rule caused it.
            EXPECT_EQ(program.error(), "Программа должна находиться в папке клиента")
                << row.folder << " + " << row.application;
        }
    }
}

TEST(ShellWords, SplitLikeAShellWithoutExpanding) {
    struct Case {
        std::string args;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"  -a \t -b\n", {"-a", "-b"}},
        {R"(-name "two words" 'single $HOME' $HOME)",
         {"-name", "two words", "single $HOME", "$HOME"}},
        {R"(a\ b c\\d "q\"uote\$x\n" '')", {"a b", R"(c\d)", R"(q"uote$x\n)", ""}},
        {R"(pre"mid"'end' *.txt ; rm -rf / `id` $(id))",
         {"premidend", "*.txt", ";", "rm", "-rf", "/", "`id`", "$(id)"}},
        {"one\\\ntwo", {"onetwo"}},
        {R"(trailing\)", {R"(trailing\)"}},
    };
    for (const Case& row : cases) {
        const Result<std::vector<std::string>> words = platform::ShellWords(row.args);
        ASSERT_TRUE(words) << row.args << ": " << words.error();
        EXPECT_EQ(*words, row.words) << row.args;
    }
    // A quote left open is an error and not a word up to the end. In the third text the last quote
    // is escaped and so does not close the first.
    for (const std::string broken : {R"(a "open)", "a 'open", R"("esc\")"}) {
        EXPECT_FALSE(platform::ShellWords(broken)) << broken;
    }
}

// Gives each test a client folder and a separate working folder for the launcher, so that the
// probe's record shows which of the two a program was started in.
class GameStartTest : public testing::Test {
  protected:
    void SetUp() override {
        clientFolder_ = data_.root() / "games" / "client";
        std::filesystem::create_directories(clientFolder_);
        launcherFolder_ = data_.root() / "launcher-cwd";
        std::filesystem::create_directories(launcherFolder_);
        // The working folder belongs to the whole process, so the old one is kept for TearDown;
        // otherwise the tests that follow would run in a folder that may be gone.
        savedFolder_ = std::filesystem::current_path();
        std::filesystem::current_path(launcherFolder_);
    }
    // Runs before the members are destroyed. The temporary folder is therefore no longer the
    // working folder when it is cleaned up, which matters on Windows, where a folder in use cannot
    // be removed.
    void TearDown() override { std::filesystem::current_path(savedFolder_); }

    // Registers the client folder; its id.
    std::int64_t Register() {
        files::ClientChronicleSave save;
        save.Chronicle = "c1";
        save.Dir = platform::Utf8(clientFolder_);
        save.Domain = "example";
        save.ServerID = 1;
        files::SaveDir(*json::Encode(save));
        // The folder list that registering sends goes out on a task of its own.
        for (int i = 0; i < 1000 && page_.Messages().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const files::FolderListReply list = *files::ReadFolderList("c1");
        EXPECT_TRUE(list.Clients && !list.Clients->empty());
        messagesBefore_ = page_.Messages().size();
        // The list has the newest folder first, so the front entry is the one just registered.
        return list.Clients->front().ID;
    }

    // Copies the probe program to `path` (the suffix of executables added).
    std::filesystem::path PlaceProbe(const std::filesystem::path& path) {
        std::filesystem::path placed = path;
        // Appends to the file name itself; the / operator would add the suffix as a further path
        // part.
        placed += std::string(platform::ExecutableSuffix());
        std::filesystem::create_directories(placed.parent_path());
        std::filesystem::copy_file(testing_support::HelperProgram("start_probe"), placed,
                                   std::filesystem::copy_options::overwrite_existing);
        return placed;
    }

    // The probe's record of its start (working folder, then its arguments).
    std::vector<std::string> WaitForRecord(const std::filesystem::path& probe) {
        std::vector<std::string> lines;
        // The start runs in another process, so its record has to be waited for.
        std::istringstream in(testing_support::WaitForStartRecord(probe, std::chrono::seconds(30)));
        // Gone once it has ended, so its folder can be removed.
        EXPECT_TRUE(testing_support::RemoveWhenFree(probe, std::chrono::seconds(20)));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The application and args are encoded here, but dir is inserted as it stands and must already
    // be a JSON value, such as the digits of an id. Args without a value leave the member out,
    // which is a different message from an empty text.
    std::string Request(std::string_view application, std::optional<std::string_view> args,
                        std::string dir) {
        std::string message =
            R"({"command":"startGame","application":)" + *json::Encode(std::string(application));
        if (args) {
            message += R"(,"args":)" + *json::Encode(std::string(*args));
        }
        return message + R"(,"dir":)" + dir + "}";
    }

    std::vector<std::string> NewMessages() {
        // The copy gives both iterators the same sequence, even if another message arrives
        // meanwhile.
        const std::vector<std::string> all = page_.Messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(messagesBefore_), all.end()};
    }
    std::string Log() { return log_.Text(); }

    // Members are destroyed in reverse order, so the captures of the broadcasts and of the log end
    // before the data folder goes.
    testing_support::TempDataFolder data_;
    testing_support::LogCapture log_;
    testing_support::CapturedBroadcasts page_;
    std::filesystem::path clientFolder_, launcherFolder_, savedFolder_;
    // The number of messages to pass over in NewMessages. Register sets it, and a test with
    // several starts sets it again before each.
    std::size_t messagesBefore_ = 0;
};

std::string ErrorReply(std::string_view text) {
    return R"({"command":"error","message":)" + *json::Encode(std::string(text)) + "}";
}

// The system's text for a program that isn't there, as StartElevated gives it.
std::string MissingProgramText() {
    const auto missing = platform::StartElevated(
        platform::Utf8(std::filesystem::current_path() / "certainly-missing.exe"), "", "");
    EXPECT_FALSE(missing);
    return missing.error();
}

TEST_F(GameStartTest, StartsTheFoldersProgramWithArgsInTheLaunchersWorkingFolder) {
    const std::int64_t id = Register();
    const std::filesystem::path probe = PlaceProbe(clientFolder_ / "tools" / "probe");
    const std::size_t logBefore = Log().size();

    // The path cleans to tools/probe although the client folder has no bin, so the ".." is
    // resolved in the text and not on the disk.
    game::Start(Request("bin//./../tools/probe" + std::string(platform::ExecutableSuffix()),
                        R"(one "two three")", std::to_string(id)));

    // The first line is the launcher's working folder, not the folder of the program, and the
    // quoted words arrive as one argument.
    EXPECT_THAT(WaitForRecord(probe),
                ElementsAre(platform::Utf8(launcherFolder_), "one", "two three"));
    EXPECT_THAT(NewMessages(), IsEmpty());
    EXPECT_EQ(Log().size(), logBefore);
}

TEST_F(GameStartTest, WithoutArgsTheProgramGetsNoParameters) {
    const std::int64_t id = Register();
    const std::filesystem::path probe = PlaceProbe(clientFolder_ / "game");
    game::Start(Request("game" + std::string(platform::ExecutableSuffix()), std::nullopt,
                        std::to_string(id)));
    // The record holds the folder line alone: missing args do not turn into one empty argument.
    EXPECT_THAT(WaitForRecord(probe), ElementsAre(platform::Utf8(launcherFolder_)));
}

// Whatever the request names, only a program of the registered folder runs.
TEST_F(GameStartTest, NothingStartsOutsideARegisteredFolder) {
    const std::int64_t id = Register();
    const std::string suffix(platform::ExecutableSuffix());
    // Beside the client folder, and in the launcher's working folder.
    const std::filesystem::path outside = PlaceProbe(clientFolder_.parent_path() / "probe");
    const std::filesystem::path cwd = PlaceProbe(launcherFolder_ / "probe");
    std::filesystem::path outsideRecord = outside, cwdRecord = cwd;
    outsideRecord += ".started";
    cwdRecord += ".started";
    struct Case {
        std::string name, message;
        std::string reply;  // "lookup": the lookup's error reply
        std::string logged;
    };
    const std::string refused = ErrorReply("Программа должна находиться в папке клиента");
    // A missing dir, an unknown id and an id sent as text all end at the folder lookup, so no
    // program path is formed from them. The text "1" is not converted to a number.
    const std::vector<Case> cases = {
        {"out through ..", Request("../probe" + suffix, "x", std::to_string(id)), refused, ""},
        {"the folder itself", Request("", "x", std::to_string(id)), refused, ""},
        {"unknown folder", Request("probe" + suffix, "x", "999"), "lookup", "no rows"},
        {"no folder", R"({"command":"startGame","application":"probe)" + suffix + R"("})", "lookup",
         "no rows"},
        {"unreadable folder id",
         R"({"command":"startGame","application":"probe)" + suffix + R"(","dir":"1"})", "lookup",
         "dir"},
    };
    for (const Case& row : cases) {
        messagesBefore_ = page_.Messages().size();
        const std::size_t logBefore = Log().size();
        game::Start(row.message);
        const std::vector<std::string> messages = NewMessages();
        // Exactly one message: a failed lookup must not be followed by a second error from the
        // start itself.
        ASSERT_EQ(messages.size(), 1u) << row.name;
        if (row.reply == "lookup") {
            EXPECT_THAT(messages[0], StartsWith(R"({"command":"error","message":)")) << row.name;
            // The log names the cause of a failed lookup, while for the reply only the beginning
            // is compared.
            EXPECT_THAT(Log().substr(logBefore), HasSubstr(row.logged)) << row.name;
        } else {
            EXPECT_EQ(messages[0], row.reply) << row.name;
        }
    }
    // Had anything started, its record would be there by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(outsideRecord));
    EXPECT_FALSE(std::filesystem::exists(cwdRecord));
}

TEST_F(GameStartTest, AMissingProgramGetsTheSystemsText) {
    const std::int64_t id = Register();
    const std::size_t logBefore = Log().size();
    // The path is inside the client folder, so it passes the folder check and only the system's
    // start fails.
    game::Start(Request("certainly-missing.exe", "", std::to_string(id)));
    const std::vector<std::string> messages = NewMessages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string text = MissingProgramText();
    EXPECT_EQ(messages[0], ErrorReply(text));
    // The comparison above would also hold if both texts were empty or both had this form, so the
    // two cases are ruled out separately.
    EXPECT_THAT(text, testing::Not(StartsWith("winapi error")));
    EXPECT_FALSE(text.empty());
    // A failed start is told, not logged.
    EXPECT_EQ(Log().size(), logBefore);
}

TEST_F(GameStartTest, TextsWithANulAreNotHandedOverCut) {
    const std::int64_t id = Register();
    const std::filesystem::path probe = PlaceProbe(clientFolder_ / "probe");
    const std::string name = "probe" + std::string(platform::ExecutableSuffix());

    // Parameters with a NUL: none at all rather than the part before it.
    game::Start(Request(name, std::string_view("a\0b", 3), std::to_string(id)));
    EXPECT_THAT(WaitForRecord(probe), ElementsAre(platform::Utf8(launcherFolder_)));

    // A program path with a NUL names no program, not the part before it.
    PlaceProbe(clientFolder_ / "probe");
    std::filesystem::path record = probe;
    record += ".started";
    // The record of the first start would look like a second one, so it must be gone before the
    // next request.
    std::filesystem::remove(record);
    game::Start(R"({"command":"startGame","application":"probe\u0000x","dir":)" +
                std::to_string(id) + "}");
    const std::vector<std::string> messages = NewMessages();
    // The count goes back to the registration, so it covers both starts: the one without
    // parameters sent nothing, and this one sent a single error.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], StartsWith(R"({"command":"error","message":")"));
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
