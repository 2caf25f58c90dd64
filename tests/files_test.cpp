// The client folder store: registrations, lists, the default choice,
// removals and the lookups of the update run, on a real launcher.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datafolder/datafolder.h"
#include "files/files.h"
#include "platform/paths.h"
#include "support/broadcasts.h"
#include "support/latch.h"
#include "support/temp_folder.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CapturedBroadcasts;

// Compared byte for byte with the whole message sent to the page, so any change of wording or
// member order in the reply breaks the tests that use it.
constexpr std::string_view kDuplicateReply =
    R"({"command":"error","message":"Такая папка уже есть"})";

// Pastes its texts into JSON without escaping them. Callers must pass text that is already
// escaped: the raw literal `D:\\Games` reaches the store as a path with one backslash.
std::string Registration(std::string_view chronicle, std::string_view dir, std::string_view domain,
                         int server) {
    return std::string(R"({"command":"saveDirectoryClient","chronicle":")") +
           std::string(chronicle) + R"(","dir":")" + std::string(dir) + R"(","domain":")" +
           std::string(domain) + R"(","serverID":)" + std::to_string(server) + "}";
}

// Gives each test its own data folder. GoogleTest builds a new fixture for every test, so the
// database starts empty and the first registered folder has id 1, which the tests rely on.
class FolderStore : public testing::Test {
  protected:
    // The list reply of a chronicle as the page receives it.
    static std::string List(std::string_view chronicle) {
        // Builds the text from the store directly, so a test can compare it with what was
        // broadcast. A failed encoding yields its error text, which then shows in the failed
        // comparison.
        Result<std::string> text = json::Encode(*files::ReadFolderList(chronicle));
        return text ? *text : text.error();
    }

    // Registers and waits for the list that follows, so that tests see the
    // replies of one request at a time.
    static void Register(const std::string& message) {
        // Opened before the request, so that the reply cannot go out unheard, and gone at the end,
        // so that a test's own capture starts without it.
        CapturedBroadcasts page;
        files::SaveDir(message);
        page.Wait(1);
    }

    // A member, so the data folder is in place before a test's first line runs and lasts until
    // after its last.
    testing_support::TempDataFolder data_;
};

// No folders are listed as null and not as an empty array. Merely asking for the list is enough to
// create the database file.
TEST_F(FolderStore, AChronicleWithoutFoldersListsNull) {
    CapturedBroadcasts page;
    files::SelectUserDirectoryChronicle(
        R"({"command":"getPathDirectoryChronicle","chronicle":"c1","serverID":1})");
    EXPECT_THAT(page.Wait(1), ElementsAre(R"({"command":"getChronicleDirectory","clients":null})"));
    EXPECT_TRUE(std::filesystem::exists(data_.dataFolder() / "launcher.db"));
}

TEST_F(FolderStore, TheNewestFolderOfAGroupIsItsDefault) {
    CapturedBroadcasts page;
    // Standard output is redirected from here until `GetCapturedStdout`, so the console line is
    // checked apart from the reply to the page.
    testing::internal::CaptureStdout();
    files::SaveDir(Registration("c1", R"(D:\\Games\\c1\\)", "one.example", 1));
    EXPECT_THAT(
        page.Wait(1),
        ElementsAre(
            R"({"command":"getChronicleDirectory","clients":[{"id":1,"chronicle":"c1",)"
            R"("dir":"D:\\Games\\c1\\","domain":"one.example","serverID":1,"defaultDir":1}]})"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data inserted successfully\n");

    // Joins the group of the first folder, with the same chronicle, domain and server, and takes
    // the default from it.
    Register(Registration("c1", R"(E:\\c1\\)", "one.example", 1));
    // Another server makes another group. This folder becomes the default there and id 2 keeps its
    // mark.
    Register(Registration("c1", R"(F:\\c1\\)", "one.example", 2));
    // Newest first, with the ids falling from 3 to 1. A folder that is no default has no
    // `defaultDir` member at all instead of a 0.
    EXPECT_EQ(
        List("c1"),
        R"({"command":"getChronicleDirectory","clients":[)"
        R"({"id":3,"chronicle":"c1","dir":"F:\\c1\\","domain":"one.example","serverID":2,"defaultDir":1},)"
        R"({"id":2,"chronicle":"c1","dir":"E:\\c1\\","domain":"one.example","serverID":1,"defaultDir":1},)"
        R"({"id":1,"chronicle":"c1","dir":"D:\\Games\\c1\\","domain":"one.example","serverID":1}]})");
}

TEST_F(FolderStore, AFolderTextIsRegisteredOncePerChronicle) {
    // The one folder that the cases below are compared with. Accepted cases stay stored, so the
    // later cases run against everything before them.
    Register(Registration("c1", R"(D:\\Games\\c1\\)", "one.example", 1));
    struct Case {
        std::string chronicle, dir, domain;
        int server;
        bool accepted;
    };
    // Chronicle and folder text together decide. The refused ones repeat both; the accepted ones
    // differ in letter case, in the closing backslash or in the chronicle.
    const Case cases[] = {
        {"c1", R"(D:\\Games\\c1\\)", "one.example", 1, false},
        // Domain and server are not compared.
        {"c1", R"(D:\\Games\\c1\\)", "two.example", 7, false},
        // The comparison is byte for byte.
        {"c1", R"(D:\\games\\c1\\)", "one.example", 1, true},
        {"c1", R"(D:\\Games\\c1)", "one.example", 1, true},
        {"C1", R"(D:\\Games\\c1\\)", "one.example", 1, true},
        {"c2", R"(D:\\Games\\c1\\)", "one.example", 1, true},
    };
    for (const Case& c : cases) {
        const std::string message = Registration(c.chronicle, c.dir, c.domain, c.server);
        // Taken before the request, so that a refusal can be shown to have changed nothing.
        const std::string before = List(c.chronicle);
        CapturedBroadcasts page;
        files::SaveDir(message);
        if (c.accepted) {
            const auto replies = page.Wait(1);
            // The list is read again after the reply has come, so what the page got must be the
            // state that is now stored.
            EXPECT_THAT(replies, ElementsAre(List(c.chronicle))) << message;
            // Guards against a reply that merely repeats the old list, which the line above alone
            // would let pass.
            EXPECT_NE(List(c.chronicle), before) << message;
        } else {
            // The error reply goes out before SaveDir returns, and no list follows.
            EXPECT_THAT(page.Settled(), ElementsAre(kDuplicateReply)) << message;
            EXPECT_EQ(List(c.chronicle), before) << message;
        }
    }
}

// Three ways to be unreadable: a server id that is a text and not a number, something that is not
// JSON, and an array where an object is expected.
TEST_F(FolderStore, AnUnreadableRegistrationStoresAndSendsNothing) {
    for (const std::string& message :
         {std::string(R"({"chronicle":"c1","dir":"D:\\c1\\","serverID":"1"})"),
          std::string("not json"), std::string(R"(["c1"])")}) {
        CapturedBroadcasts page;
        files::SaveDir(message);
        // Not even an error reply is sent. `Settled` is used because there is no message to wait
        // for.
        EXPECT_THAT(page.Settled(), IsEmpty()) << message;
        EXPECT_EQ(List("c1"), R"({"command":"getChronicleDirectory","clients":null})") << message;
    }
}

TEST_F(FolderStore, ParallelRegistrationsOfOneFolderStoreItOnce) {
    // Rounds of pages that register the same folder at the same moment.
    constexpr int kRounds = 20, kPages = 8;
    // One capture for all rounds; the replies are counted at the end, since their order between
    // threads is not fixed.
    CapturedBroadcasts page;
    for (int round = 0; round < kRounds; ++round) {
        // In an ordinary literal four backslashes are two characters, which JSON reads as one, so
        // the rounds register `D:\c0`, `D:\c1` and so on.
        const std::string message =
            Registration("c1", "D:\\\\c" + std::to_string(round), "one.example", 1);
        // Holds the threads until all eight have arrived, so that their registrations truly
        // overlap. Without it an early thread could finish before the next one starts.
        testing_support::Latch start(kPages);
        std::vector<std::thread> pages;
        for (int i = 0; i < kPages; ++i) {
            // Captures the message and the latch by reference. Both live for one round, and the
            // joins below end the threads before they go.
            pages.emplace_back([&] {
                start.arrive_and_wait();
                files::SaveDir(message);
            });
        }
        for (std::thread& t : pages) {
            t.join();
        }
    }
    // Every call is answered, be it with a list or with the duplicate error: 20 rounds of 8 pages
    // make 160 replies.
    const auto replies = page.Wait(kRounds * kPages);
    // One page in each round wins and seven are refused, 140 refusals in all.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), kDuplicateReply), kRounds * (kPages - 1));
    const files::FolderListReply list = *files::ReadFolderList("c1");
    // The clients are null for an empty chronicle, so they are checked before the size is read
    // through them.
    ASSERT_TRUE(list.Clients.has_value());
    EXPECT_EQ(list.Clients->size(), std::size_t{kRounds});
}

// The cases run on one database, each starting from the marks the one before left. The first
// starts from "011", so their order cannot be changed alone.
TEST_F(FolderStore, TheDefaultChoiceIsSilentAndMarksTheChosenId) {
    Register(Registration("c1", "A", "one.example", 1));  // id 1
    Register(Registration("c1", "B", "one.example", 1));  // id 2, the default
    Register(Registration("c1", "C", "one.example", 2));  // id 3, default of server 2
    // Reads the marks of ids 1 to 3 through the lookup and joins them into one text, with "?" for
    // an id that gives no folder.
    const auto defaults = [] {
        std::string marks;
        for (int id = 1; id <= 3; ++id) {
            Result<files::ClientChronicleSave> folder = files::GetDirID(id);
            marks += folder ? std::to_string(folder->DefaultDir) : "?";
        }
        return marks;
    };
    struct Case {
        std::string message;
        std::string console;
        std::string defaults;  // default_dir of ids 1, 2, 3 afterwards
    };
    // Choosing clears the marks of the group named in the message, then marks the chosen id
    // wherever it is. Id 99 shows both steps: server 2 loses its default, and no row takes its
    // place.
    const Case cases[] = {
        {R"({"command":"setDefaultServer","selectServerIdDefault":1,"chronicle":"c1","domain":"one.example","serverID":1})",
         "Обновлено 1 строк\n", "101"},
        // An id outside the group still becomes a default; the group keeps none.
        {R"({"command":"setDefaultServer","selectServerIdDefault":3,"chronicle":"c1","domain":"one.example","serverID":1})",
         "Обновлено 1 строк\n", "001"},
        {R"({"command":"setDefaultServer","selectServerIdDefault":99,"chronicle":"c1","domain":"one.example","serverID":2})",
         "Обновлено 0 строк\n", "000"},
        // The unused members must be numbers; a text fails the reading, which
        // goes on with what it had read before.
        {R"({"command":"setDefaultServer","selectServerIdDefault":2,"chronicle":"c1","domain":"one.example","serverID":1,"hash_patch":"x"})",
         "Обновлено 1 строк\n", "010"},
    };
    for (const Case& c : cases) {
        CapturedBroadcasts page;
        testing::internal::CaptureStdout();
        files::SetDefaultServer(c.message);
        // The number counts the rows that were marked and not those that were cleared: the first
        // case takes the mark from id 2 as well and still prints 1.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.message;
        // The page gets neither a list nor an error, not even for the id that does not exist.
        EXPECT_THAT(page.Settled(), IsEmpty()) << c.message;
        EXPECT_EQ(defaults(), c.defaults) << c.message;
    }
}

// Removing the newest folder shows two things at once: the group is left without a default, and
// the freed id is not given out again.
TEST_F(FolderStore, RemovalSendsTheListAndIdsKeepRising) {
    Register(Registration("c1", "A", "one.example", 1));  // id 1
    Register(Registration("c1", "B", "one.example", 1));  // id 2, the default
    {
        CapturedBroadcasts page;
        testing::internal::CaptureStdout();
        // Takes away id 2, which held the default of its group; the list that follows shows id 1
        // without a mark.
        files::RemoveClientDir(
            R"({"command":"removeClientDir","dir_id":2,"chronicle":"c1","serverID":1})");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Запись успешно удалена.\n");
        // No folder is promoted to the default.
        EXPECT_THAT(
            page.Wait(1),
            ElementsAre(R"({"command":"getChronicleDirectory","clients":[{"id":1,)"
                        R"("chronicle":"c1","dir":"A","domain":"one.example","serverID":1}]})"));
    }
    {
        CapturedBroadcasts page;
        testing::internal::CaptureStdout();
        // "dir_id" must be spelt with its underscore: "dirid" names nothing, so id 0.
        files::RemoveClientDir(R"({"command":"removeClientDir","dirid":1,"chronicle":"c1"})");
        // A removal that hits no row says so on the console, yet the page still gets the unchanged
        // list.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Запись не удалилась.\n");
        EXPECT_THAT(page.Wait(1), ElementsAre(List("c1")));
    }
    // Must become id 3. Id 2 was the highest and is gone, so a plain SQLite row id, the largest in
    // use plus one, would give 2 again.
    Register(Registration("c1", "C", "one.example", 1));
    Result<files::ClientChronicleSave> newest = files::GetDirID(3);
    // Asserted first, because the folder is read through the result on the next line.
    ASSERT_TRUE(newest.ok());
    EXPECT_EQ(newest->Dir, "C");
}

TEST_F(FolderStore, LookupByIdGivesSlashesAndTheStoredHash) {
    Register(Registration("c1", R"(D:\\Games\\c1\\)", "one.example", 4));
    Result<files::ClientChronicleSave> folder = files::GetDirID(1);
    ASSERT_TRUE(folder.ok());
    // The lookup turns backslashes into slashes: the stored `D:\Games\c1\` comes back as
    // `D:/Games/c1/`. Lists give the text as it was registered.
    EXPECT_EQ(folder->Dir, "D:/Games/c1/");
    EXPECT_EQ(folder->Chronicle, "c1");
    EXPECT_EQ(folder->Domain, "one.example");
    EXPECT_EQ(folder->ServerID, 4);
    EXPECT_EQ(folder->DefaultDir, 1);
    // A new folder has an empty hash until an update run stores one.
    EXPECT_EQ(folder->HashPatch, "");

    // Addressed by id alone; neither chronicle nor server plays a part.
    ASSERT_TRUE(files::SuccessUpdateSaveHashServer(1, "d41d8cd98f00b204e9800998ecf8427e").ok());
    // An id that names no row changes nothing and is no failure.
    ASSERT_TRUE(files::SuccessUpdateSaveHashServer(42, "ffff").ok());
    EXPECT_EQ(files::GetDirID(1)->HashPatch, "d41d8cd98f00b204e9800998ecf8427e");
    // The lists never carry the hash, and keep the folder as it was sent.
    EXPECT_EQ(List("c1"),
              R"({"command":"getChronicleDirectory","clients":[{"id":1,"chronicle":"c1",)"
              R"("dir":"D:\\Games\\c1\\","domain":"one.example","serverID":4,"defaultDir":1}]})");
}

// The error takes two ways: it is returned to the caller and also sent to the page, both with the
// same text.
TEST_F(FolderStore, LookupOfAMissingIdReportsIt) {
    // Has to exist before the lookup, which sends its error itself.
    CapturedBroadcasts page;
    Result<files::ClientChronicleSave> folder = files::GetDirID(5);
    EXPECT_EQ(folder.error(), "sql: no rows in result set");
    EXPECT_THAT(page.Wait(1),
                ElementsAre(R"({"command":"error","message":"sql: no rows in result set"})"));
}

TEST_F(FolderStore, AnUnopenableDatabaseIsReportedToTheUpdateRun) {
    // A folder at the path of the database file makes SQLite fail to open it, which needs no
    // special rights and works alike on every platform.
    std::filesystem::create_directories(data_.dataFolder() / "launcher.db");
    CapturedBroadcasts page;
    Result<files::ClientChronicleSave> folder = files::GetDirID(1);
    ASSERT_FALSE(folder.ok());
    const Status stored = files::SuccessUpdateSaveHashServer(1, "abc");
    ASSERT_FALSE(stored.ok());
    // Two calls, two messages, in the order of the calls. Each must carry the text its caller was
    // given, so the test does not depend on SQLite's wording.
    EXPECT_THAT(page.Wait(2),
                ElementsAre(R"({"command":"error","message":")" + folder.error() + "\"}",
                            R"({"command":"error","message":")" + stored.error() + "\"}"));
}

TEST_F(FolderStore, TextsSurviveByTheirLength) {
    // A NUL and non-ASCII letters inside texts are stored and given back whole.
    Register(R"({"chronicle":"хроника","dir":"D:\\a\u0000b\\","domain":"x\u0000y","serverID":1})");
    Result<files::ClientChronicleSave> folder = files::GetDirID(1);
    ASSERT_TRUE(folder.ok());
    // The length is given because a string built from the bare literal would end at the NUL. The
    // seven bytes are D, colon, slash, a, NUL, b and slash.
    EXPECT_EQ(folder->Dir, std::string("D:/a\0b/", 7));
    EXPECT_EQ(folder->Domain, std::string("x\0y", 3));
    EXPECT_EQ(folder->Chronicle, "хроника");
    // "'" and SQL words in texts are values, never statements.
    Register(R"({"chronicle":"c1'; DROP TABLE client_chronicle_saves; --","dir":"D"})");
    // Finding id 2 shows that the quote did not break the insert and that the table is still
    // there.
    EXPECT_TRUE(files::GetDirID(2).ok());
}

// The stored sequence of a scope; launcher.db is never busy here.
std::optional<std::int64_t> Applied(const files::SequenceScope& scope) {
    const Result<std::optional<std::int64_t>> applied = files::AppliedSequence(scope);
    EXPECT_TRUE(applied) << applied.error();
    return applied ? *applied : std::nullopt;
}

// A scope is either a bare address or a signing key with a name. The steps store in one scope and
// read the others, to show that they do not touch each other.
TEST_F(FolderStore, PatchSetSequencesArePerAddressOrPerKeyAndSetNeverLoweredAndBesideTheFolders) {
    Register(Registration("c1", "A", "one.example", 1));
    const std::string list = "https://patch.example/c1/client.db";
    EXPECT_EQ(Applied({list}), std::nullopt);
    EXPECT_TRUE(files::StoreAppliedSequence({list}, 200).ok());
    // Storing a lower number is reported as a success but changes nothing: 200 stays.
    EXPECT_TRUE(files::StoreAppliedSequence({list}, 100).ok());
    EXPECT_TRUE(files::StoreAppliedSequence({"https://patch.example/c2/client.db"}, 7).ok());
    EXPECT_EQ(Applied({list}), 200);
    EXPECT_EQ(Applied({"https://patch.example/c2/client.db"}), 7);
    // Exact address texts: another spelling is another address.
    EXPECT_EQ(Applied({"https://patch.example/C1/client.db"}), std::nullopt);
    // The smallest rise, which must be taken over.
    EXPECT_TRUE(files::StoreAppliedSequence({list}, 201).ok());
    EXPECT_EQ(Applied({list}), 201);

    // A named set counts per signing key and name, whatever the address, and
    // apart from the addresses' own.
    const files::SequenceScope main{list, "ABCDEF0123456789", "main"};
    EXPECT_EQ(Applied(main), std::nullopt);
    EXPECT_TRUE(files::StoreAppliedSequence(main, 50).ok());
    EXPECT_TRUE(files::StoreAppliedSequence(main, 40).ok());
    // Another address with the same key and name finds the 50, which the 40 stored after it did
    // not lower.
    EXPECT_EQ(Applied({"https://elsewhere.example/x?y", main.keyId, "main"}), 50);
    EXPECT_EQ(Applied({list, "1111111111111111", "main"}), std::nullopt);
    // Names are compared with their letter case, as the addresses are.
    EXPECT_EQ(Applied({list, main.keyId, "Main"}), std::nullopt);
    // The address's own number is still there beside the 50 of the named set.
    EXPECT_EQ(Applied({list}), 201);

    // The folder table keeps its columns.
    sqlite3* db = nullptr;
    // A connection of the test's own, since the store offers no way to ask for a table's columns.
    ASSERT_EQ(sqlite3_open(platform::Utf8(datafolder::FileDBConfig()).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* columns = nullptr;
    // Preparing is enough: the statement knows its columns without being stepped, even if the
    // table had no rows.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM client_chronicle_saves", -1, &columns, nullptr),
              SQLITE_OK);
    // A sequence kept as a column of this table would raise the count.
    EXPECT_EQ(sqlite3_column_count(columns), 7);
    // Comes before the close, as `sqlite3_close` refuses with SQLITE_BUSY while a statement is
    // open.
    sqlite3_finalize(columns);
    sqlite3_close(db);
    EXPECT_EQ(files::GetDirID(1)->Dir, "A");
}

// Storing is a replacement of the whole list for one address, not an addition. The second address
// is written once and read at the end, to show that the replacements passed it by.
TEST_F(FolderStore, MirrorsOfTheLastAppliedPatchSetArePerAddressAndReplacedWhole) {
    const std::string list = "https://patch.example/c1/client.db";
    const std::vector<files::AppliedMirror> two = {{"https://m1.example/c1/", 3},
                                                   {"https://m2.example/", 1}};
    // An address that was not stored before gives an empty list and not an error.
    EXPECT_TRUE(files::AppliedMirrors(list)->empty());
    EXPECT_TRUE(files::StoreAppliedMirrors(list, two).ok());
    EXPECT_TRUE(files::StoreAppliedMirrors("https://patch.example/c2/client.db",
                                           {{"https://m3.example/", 2}})
                    .ok());
    // Compared as vectors, so the order of the mirrors must come back as it was stored.
    EXPECT_EQ(*files::AppliedMirrors(list), two);
    // The next patch set's list replaces the last one's, down to none.
    EXPECT_TRUE(files::StoreAppliedMirrors(list, {two[1]}).ok());
    EXPECT_EQ(*files::AppliedMirrors(list), std::vector<files::AppliedMirror>{two[1]});
    // An empty list is a value to store like another: it removes the mirror left from the call
    // before.
    EXPECT_TRUE(files::StoreAppliedMirrors(list, {}).ok());
    EXPECT_TRUE(files::AppliedMirrors(list)->empty());
    EXPECT_EQ(files::AppliedMirrors("https://patch.example/c2/client.db")->size(), 1u);
}

#ifndef _WIN32
// Needs the fork of the fast death-test style: the child's failed insert must
// be visible to this process afterwards.
TEST_F(FolderStore, AFailedInsertLeavesTheGroupItsDefault) {
    // The default that the failing registration below would take over if its insert went through.
    Register(Registration("c1", "A", "one.example", 1));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(datafolder::FileDBConfig().c_str(), &db), SQLITE_OK);
        // The trigger makes every insert into the folder table fail with the given text. It is
        // stored in the file, so the child process meets it through its own connection.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON client_chronicle_saves "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The fast style forks and goes on from here. The threadsafe style would run the test anew in
    // the child, with a fixture and data folder of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A failed insert ends the whole process with code 1 and the database's text on standard
    // error, so it can only be tried in a child.
    EXPECT_EXIT(files::SaveDir(Registration("c1", "B", "one.example", 1)),
                testing::ExitedWithCode(1), "disk full");
    // Registering takes the mark from the old default and inserts the new folder. If the first
    // step outlived the failure of the second, this would read 0.
    EXPECT_EQ(files::GetDirID(1)->DefaultDir, 1);
}
#endif

}  // namespace

TEST_F(FolderStore, ABusyDatabaseFailsEachOperationWithItsTextAndWritesNothing) {
    Register(Registration("c1", "A", "one.example", 1));  // id 1
    Register(Registration("c1", "B", "one.example", 1));  // id 2, the default
    // Read before the lock is taken; the list is compared with it again once the lock is gone.
    const std::string before = List("c1");

    // Another program holds launcher.db for longer than the busy wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(platform::Utf8(data_.dataFolder() / "launcher.db").c_str(), &other),
              SQLITE_OK);
    // An exclusive transaction of a second connection shuts out the store's reads as well as its
    // writes, so even the plain lookups have to fail.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Every one must come back with an error and not hang or end the process. The expectations
    // inside run on the threads started below.
    const std::vector<std::function<void()>> operations = {
        [] { files::SaveDir(Registration("c1", "C", "one.example", 1)); },
        [] {
            files::SetDefaultServer(
                R"({"selectServerIdDefault":1,"chronicle":"c1","domain":"one.example","serverID":1})");
        },
        [] { files::RemoveClientDir(R"({"dir_id":1,"chronicle":"c1"})"); },
        [] { files::SelectUserDirectoryChronicle(R"({"chronicle":"c1"})"); },
        [] { EXPECT_FALSE(files::SuccessUpdateSaveHashServer(1, "123")); },
        [] { EXPECT_FALSE(files::GetDirID(1)); },
        [] { EXPECT_FALSE(files::StoreAppliedSequence({"https://patch.example/client.db"}, 5)); },
        // Sends nothing: the run that asked ends with the text.
        [] {
            EXPECT_EQ(files::AppliedSequence({"https://patch.example/client.db"}).error(),
                      "database is locked");
        },
    };
    // Opened after the two registrations, so that their lists are not among the messages counted.
    CapturedBroadcasts page;
    // The waits of all operations run side by side.
    std::vector<std::thread> running;
    // Run one after the other, the operations would add up their busy waits; side by side the test
    // takes about as long as one.
    for (const auto& operation : operations) {
        running.emplace_back(operation);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    const std::string busy = R"({"command":"error","message":"database is locked"})";
    // `Each` is also satisfied by no messages at all, so the count on the next line is needed with
    // it.
    EXPECT_THAT(page.Settled(), testing::Each(busy));
    // Eight operations, seven messages: the lookup of the sequence hands its error to the caller
    // alone.
    EXPECT_EQ(page.Messages().size(), operations.size() - 1);

    // The lock must be gone before the checks below, which read through the store and would
    // otherwise fail as busy themselves.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(List("c1"), before);
    // Empty and not 5: the refused store left nothing behind that appears once the lock is
    // released.
    EXPECT_EQ(Applied({"https://patch.example/client.db"}), std::nullopt);
    Result<files::ClientChronicleSave> first = files::GetDirID(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->HashPatch, "");
}
