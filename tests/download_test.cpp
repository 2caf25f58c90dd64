// The client update against a real local HTTP server that publishes a patch
// set built here (SQLite manifest, verbatim and gzip entries), with a real
// launcher.db in a scratch data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#define BOOST_PROCESS_USE_STD_FS
// Boost.Process's Windows pipes use error codes without including them.
#include <boost/system/error_code.hpp>

#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/system.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_hosts.h"
#include "download/run_state.h"
#include "download/signed_patch_set.h"
#include "download/throughput.h"
#include "download/transfer.h"
#include "fetch/hosts.h"
#include "files/files.h"
#include "game/game.h"
#include "generation/generation.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"
#include "support/broadcasts.h"
#include "support/held_file.h"
#include "support/http_server.h"
#include "support/sample_bytes.h"
#include "support/selfupdate_child.h"
#include "support/signing.h"
#include "support/temp_folder.h"
#include "tasks/tasks.h"

namespace {

namespace fs = std::filesystem;

// The entries of a folder, files and folders alike.
std::size_t EntryCount(const fs::path& folder) {
    // Counts only the direct entries of the folder: a subfolder is one entry, whatever it holds.
    // Tests compare the count with the number of files they expect, so a partial or temporary file
    // left beside them shows up as one too many.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}
using namespace std::chrono_literals;

// A list of files as the download phase takes one.
download::FetchSource Source(const std::vector<download::FileInfo>& files) {
    // The returned source keeps a reference to the vector and copies an entry out on each call.
    // The vector must therefore outlive the source, which is why callers pass a named list and not
    // a temporary that would end before the source is read.
    return {files.size(), [&files](std::size_t index) { return files[index]; }};
}
using testing::ElementsAre;
using testing_support::GameLikeBytes;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The file hash as the manifest rows carry it: 64-bit XXH3 with a fixed seed, written as decimal
// text. Seed and text form have to agree with what the update computes, or every file published by
// these tests would count as differing or damaged.
std::string HashOf(std::string_view content) {
    return std::to_string(XXH3_64bits_withSeed(content.data(), content.size(), 651));
}

// MD5 as hex text, the form in which a client folder's stored manifest hash is kept. Tests use it
// to say which manifest a run recorded, whereas HashOf is for the files that the rows name.
std::string Md5Of(std::string_view content) {
    platform::Digest md5(platform::DigestKind::md5);
    md5.Update(content);
    return md5.FinishHex();
}

// Compresses in one call: the output is given its worst-case size first, so a single deflate with
// Z_FINISH can end the stream without a loop that grows the buffer. Afterwards the string is cut
// to the bytes really written.
std::string Gzip(std::string_view data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper, as the published .gzip files need.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    // zlib's input pointer is not const in this interface, hence the const_cast; deflate only
    // reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case, so its unused tail has to go. Left in place it
    // would be published as zero bytes behind the gzip trailer.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Content that compresses, different for each seed.
std::string Content(std::size_t size, int seed) {
    // The text is made of runs of seven equal letters. With seed 3, bytes 0 to 6 are 'a' + 51 % 26
    // = 'z', and bytes 7 to 13 are 'a' + (31 + 51) % 26 = 'e'. Only the seed modulo 26 counts, so
    // two files that must differ need seeds that are not a multiple of 26 apart.
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] =
            static_cast<char>('a' + ((i / 7) * 31 + static_cast<std::size_t>(seed) * 17) % 26);
    }
    return text;
}

// The tests write names as UTF-8, with Cyrillic among them. Building a path straight from a narrow
// string would read it in the system code page on Windows, so the conversion is made explicit
// here.
fs::path Path(std::string_view utf8) {
    return platform::PathFromUtf8(utf8);
}

// One manifest row. For a compressed entry the name is the published one, with ".gzip" at its end,
// while size and hash are those of the unpacked content.
struct Row {
    std::string file;
    std::int64_t size;
    std::string hash;
};

// The assertion inside ends only this function, as gtest assertions do. The caller goes on after a
// failed statement, though the test is marked as failed.
void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
}

// Writes a manifest from nothing at the given path. The schema can be replaced by a caller; the
// rows are inserted by position, so a schema used with rows needs three columns in the order file,
// size, hash.
void WriteManifest(const fs::path& path, const std::vector<Row>& rows,
                   const std::string& schema =
                       "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash "
                       "TEXT NOT NULL)") {
    fs::create_directories(path.parent_path());
    // An earlier manifest at this path has to go first. SQLite would open it as it is, and CREATE
    // TABLE would then fail because the table exists already.
    fs::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::Utf8(path).c_str(), &db), SQLITE_OK);
    Exec(db, schema);
    // Without rows the result is still a valid database with an empty table. The test that needs a
    // stray database in a client folder makes it this way.
    if (rows.empty()) {
        sqlite3_close(db);
        return;
    }
    // One transaction: a sync per row makes a large manifest take seconds.
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO clients VALUES (?, ?, ?)", -1, &insert, nullptr),
              SQLITE_OK);
    for (const Row& row : rows) {
        // The length is given explicitly and not left to a terminating zero, so that a name with a
        // zero byte inside, such as the seven bytes of "sub/x\0y" among the hostile rows, reaches
        // the manifest whole.
        sqlite3_bind_text(insert, 1, row.file.data(), static_cast<int>(row.file.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, row.size);
        sqlite3_bind_text(insert, 3, row.hash.data(), static_cast<int>(row.hash.size()),
                          SQLITE_TRANSIENT);
        // An insert gives no rows back, so success is SQLITE_DONE. The reset after it makes the
        // prepared statement ready for the next row's values.
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

// What the update sent, decoded far enough to check.
struct Sent {
    // The member names follow the JSON fields loosely: the mapping below decides which field fills
    // which member, so a message of one kind leaves the members of the other kinds at their
    // defaults.
    std::string Command;
    std::string Message;
    // Minus one is no status of a run, so a message that carries no status can be told from one
    // that says 0.
    int Status = -1;
    // Empty when the message has a null list or none, which is how a status without transfers is
    // sent.
    std::optional<std::vector<download::fileDownload>> Boot;
};
// Lists the JSON fields that are read into Sent. The argument has no name and is not used: its
// type alone picks this mapping.
constexpr auto jsonFields(const Sent*) {
    return std::tuple{json::field("command", &Sent::Command),
                      json::field("message", &Sent::Message), json::field("status", &Sent::Status),
                      json::field("boot", &Sent::Boot)};
}

// Every broadcast so far, as a page receives it. Reports that the update
// sends without waiting go out through the ordered sender; each read waits
// until what it had been given so far has gone out.
class Outbox {
  public:
    // The texts of the error messages in the order received. An empty result therefore means that
    // nothing was refused since this outbox began to listen.
    std::vector<std::string> Errors() {
        std::vector<std::string> errors;
        for (const Sent& sent : Received()) {
            if (sent.Command == "error") {
                errors.push_back(sent.Message);
            }
        }
        return errors;
    }
    // Parses everything received again on each call, so a result is a snapshot. A test that
    // expects a message still to come polls this through WaitFor.
    std::vector<Sent> OfCommand(std::string_view command) {
        std::vector<Sent> found;
        for (const Sent& sent : Received()) {
            if (sent.Command == command) {
                found.push_back(sent);
            }
        }
        return found;
    }

    // Every message as sent, once what was handed to the ordered sender went out.
    std::vector<std::string> Texts() {
        // A marker task is queued behind what the ordered sender was given so far, and the call
        // waits until it runs. By then the earlier messages have gone out, so a test can read them
        // without sleeping. Capturing the promise by reference holds because this function does
        // not return before the task has set it.
        std::promise<void> passed;
        tasks::InOrder([&passed] { passed.set_value(); });
        passed.get_future().wait();
        return page_.Messages();
    }

  private:
    std::vector<Sent> Received() {
        std::vector<Sent> sent;
        // One entry is added per text whether or not it parses; a failed read leaves an entry
        // whose command matches none that the tests ask for. So the number of entries equals the
        // number of messages.
        for (const std::string& text : Texts()) {
            (void)json::Read(text, sent.emplace_back());
        }
        return sent;
    }

    // Listens for the lifetime of the outbox. Tests with several cases declare a new Outbox in
    // each round, so that the errors they compare are those of that round and not of the ones
    // before.
    testing_support::CapturedBroadcasts page_;
};

// Waits up to 60 s for `condition`: only a hang takes that long, but a child
// update under Wine on a machine busy with the other tests can take 20 s to
// get going.
template <class Condition>
bool WaitFor(Condition condition) {
    // The deadline uses the steady clock, so a change of the system time can't end or stretch a
    // wait. The condition is tested before the deadline is, so one that holds at once succeeds
    // without any sleep.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Polling is short because several tests act on a state that lasts only while a slow
        // transfer runs, such as five files in flight.
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Drops everything but the text of each event, so that whole sequences can be compared with plain
// strings.
std::vector<std::string> Messages(const std::vector<download::Event>& events) {
    std::vector<std::string> messages;
    for (const download::Event& event : events) {
        messages.push_back(event.Message);
    }
    return messages;
}

// The real number of attempts, with short waits between them.
fetch::Options QuickFetch() {
    fetch::Options options;
    // Two waits stand between three attempts. This is where the tests get the count of three
    // requests for a file that fails each time, and the expected waits of 10 ms and 20 ms.
    options.retry.waits = {10ms, 20ms};
    return options;
}

// A scratch data folder with launcher.db, a published patch set on a local
// HTTP server, and client folders registered for it.
class UpdateTest : public testing::Test {
  protected:
    // The transfer options are set for the whole process and not for this object, so each test
    // starts by choosing the quick ones. A test that changes them later replaces these, and the
    // destructor puts the defaults back.
    UpdateTest() : site_(scratch_.path() / "site"), server_(site_) {
        download::SetTransferOptions(QuickFetch());
    }

    // Settings and transfer options outlive a test within the process, so they are put back here.
    // The body runs before the members are destroyed, which means the settings are changed while
    // the scratch data folder still exists.
    ~UpdateTest() override {
        SetArchive(false);
        SetLimits(0, 0);
        download::SetTransferOptions({});
    }

    // Publishes `files` (name -> content) as the generator would: verbatim up
    // to 51200 bytes, gzip above, and a manifest row for each.
    void Publish(const std::map<std::string, std::string>& files, std::vector<Row> extraRows = {},
                 const std::string& folder = "patch") {
        // Rows carry the size and hash of the unpacked content even where the published file is
        // compressed. For "system/big.dat" with 200000 bytes the file written is
        // "system/big.dat.gzip" and the row says 200000. Content of exactly 51200 bytes is still
        // published as it is.
        std::vector<Row> rows;
        for (const auto& [name, content] : files) {
            std::string published = name;
            if (content.size() > 51200) {
                published += ".gzip";
                WriteFile(site_ / folder / Path(published), Gzip(content));
            } else {
                WriteFile(site_ / folder / Path(published), content);
            }
            rows.push_back({published, static_cast<std::int64_t>(content.size()), HashOf(content)});
        }
        // Extra rows go into the manifest without any file being published for them. Tests use
        // this for rows that must not be asked for, such as hostile names.
        rows.insert(rows.end(), extraRows.begin(), extraRows.end());
        WriteManifest(site_ / folder / "client.db", rows);
    }

    // Saves the folder through the same store the launcher uses and reads its id back from the
    // front of the folder list. Tests that register several folders rely on the latest one
    // standing there. On failure it gives 0, an id the update refuses as no folder chosen.
    std::int64_t Register(const fs::path& folder) {
        fs::create_directories(folder);
        files::ClientChronicleSave save;
        save.Chronicle = "c1";
        save.Dir = platform::Utf8(folder);
        save.Domain = "d";
        save.ServerID = 1;
        files::SaveDir(*json::Encode(save));
        Result<files::FolderListReply> list = files::ReadFolderList("c1");
        EXPECT_TRUE(list && list->Clients);
        return list && list->Clients ? list->Clients->front().ID : 0;
    }

    // Builds the request a page would send. An empty list or storage stands for the address of the
    // published "patch" set, so a test names only the address it wants to differ.
    std::string Request(std::int64_t id, std::string list = "", std::string storage = "") const {
        download::updateLinker request;
        request.UpdateDirID = id;
        request.List = list.empty() ? server_.url("/patch/client.db") : list;
        request.Storage = storage.empty() ? server_.url("/patch") : storage;
        return *json::Encode(request);
    }

    // Runs one update to its end, trusting `keys` when given (else the
    // build's patch set keys); the events it added.
    std::vector<std::string> Run(const std::string& request,
                                 const signature::KeySet* keys = nullptr) {
        // A run's events are found by position: the log's length before the run marks where its
        // own events begin. Start returns only when the run has ended, so the copy taken
        // afterwards is complete. Tests that must act during a run call this on a second thread,
        // and an event added meanwhile by Pause or Stop is part of the result.
        const std::size_t before = download::EventLogCopy().size();
        if (keys != nullptr) {
            download::startWith(request, *keys);
        } else {
            download::Start(request);
        }
        const std::vector<download::Event> events = download::EventLogCopy();
        return Messages(
            std::vector<download::Event>(events.begin() + static_cast<long>(before), events.end()));
    }
    std::vector<std::string> Run(std::int64_t id) { return Run(Request(id)); }

    // The two speed limits, in KiB per second.
    static void SetLimits(std::uint32_t always, std::uint32_t whilePlaying) {
        // The limits go through the same setConfig command that a page sends, so the test covers
        // the path by which a changed setting reaches a run under way. Zero switches a limit off.
        config::SetConfig(R"({"command":"setConfig","param":"downloadSpeedLimit","value":)" +
                          std::to_string(always) + "}");
        config::SetConfig(
            R"({"command":"setConfig","param":"downloadSpeedLimitWhilePlaying","value":)" +
            std::to_string(whilePlaying) + "}");
    }

    static void SetArchive(bool on) {
        // The value is written as a bare JSON true or false, not as a quoted string.
        config::SetConfig(
            std::string(R"({"command":"setConfig","param":"isClientFilesArchive","value":)") +
            (on ? "true" : "false") + "}");
    }

    // The manifest hash remembered for the folder. It is written when a run brings the folder
    // fully in line, and tests use an empty value as the sign that a failed or stopped run
    // recorded nothing.
    std::string StoredHash(std::int64_t id) { return files::GetDirID(id)->HashPatch; }
    std::string PublishedManifestMd5() { return Md5Of(ReadFile(site_ / "patch" / "client.db")); }

    // The order of the members matters: the scratch folder must exist before the site path is
    // taken from it, and the path before the server that serves it. Destruction goes the other
    // way, so the server is gone before its files are.
    testing_support::TempDataFolder data_;
    testing_support::TempFolder scratch_;
    fs::path site_;
    HttpServer server_;
    Outbox outbox_;
};

// Every event the update can add, checked as a sequence.
const std::string kBegin = "Начало обновления";
const std::string kCounting = "Подсчет необходимых файлов для обновления";
const std::string kAllInPlace = "Все файлы на месте";
const std::string kSuccess = "Обновление успешно завершено";
const std::string kStopped = "Загрузка принудительно остановлена";
// Ends in a space because the number of failed files is put behind it, as in kWithErrors + "1".
const std::string kWithErrors = "Обновление завершено с ошибками, не удалось обновить файлов: ";

// Runs first: the event log is process-wide and only grows.
TEST(EventLog, SendsNothingBeforeTheFirstEventThenEverythingInOrder) {
    Outbox outbox;
    ASSERT_TRUE(download::EventLogCopy().empty());
    download::GetEventLog("");
    // That nothing is sent can't be waited for, so the test gives a message some time to appear
    // before it checks that none did.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(outbox.OfCommand("eventslog").empty());

    download::addEventNotification("first");
    download::addEventNotification("second");
    download::GetEventLog("");
    // The whole log arrives as one "eventslog" message, apart from the two single "event" messages
    // that the additions themselves cause. Both kinds are checked, since a page may come to the
    // log late or follow it from the start.
    ASSERT_TRUE(WaitFor([&] { return !outbox.OfCommand("eventslog").empty(); }));
    EXPECT_THAT(Messages(download::EventLogCopy()), ElementsAre("first", "second"));
    ASSERT_TRUE(WaitFor([&] { return outbox.OfCommand("event").size() == 2; }));
}

TEST(EventLog, NotificationsFollowTheLogAndTheLogKeepsTheLatestEvents) {
    // Events added from several threads at once reach a page in the order of
    // the log; past the cap the oldest leave the log.
    Outbox outbox;
    // Five more events than the log holds, so that exactly the first five to be added must fall
    // out of it.
    constexpr std::size_t total = download::kEventLogSize + 5;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([t] {
            // Each thread takes every fourth number from its own start, so each number is added
            // once and the threads contend for the log the whole time.
            for (std::size_t i = t; i < total; i += 4) {
                download::addEventNotification(std::to_string(i));
            }
        });
    }
    for (std::thread& adder : adders) {
        adder.join();
    }
    std::vector<std::string> notified;
    for (const Sent& sent : outbox.OfCommand("event")) {
        notified.push_back(sent.Message);
    }
    const std::vector<std::string> logged = Messages(download::EventLogCopy());
    ASSERT_EQ(notified.size(), total);
    ASSERT_EQ(logged.size(), download::kEventLogSize);
    // Which thread comes first is left open. What must hold is that the pages heard the events in
    // the order of the log: without the five oldest, the notifications equal the log entry for
    // entry.
    EXPECT_TRUE(std::equal(logged.begin(), logged.end(), notified.end() - logged.size()));
}

// The snapshot is checked against the bookkeeping calls directly, without a run. The ids returned
// by addDownload are the only handle on an entry, and the list keeps to the order in which they
// were given out.
TEST(RunState, SnapshotListsDownloadsByUIDAndDropsReleasedOnes) {
    download::resetForRun();
    download::setStatus(download::RunStatus::downloading);
    const std::int64_t first = download::addDownload("a", 10);
    const std::int64_t second = download::addDownload("b", 20);
    download::releaseDownload(first);
    const std::int64_t third = download::addDownload("c", 30);
    download::addWrittenBytes(third, 7);
    // The total given when the download was added (30) is only a first guess; what the server
    // tells later (31) replaces it and must show in the snapshot.
    download::setExpectedSize(third, 31);
    download::StatusInfo info = download::StatusJSON();
    ASSERT_TRUE(info.Boot.has_value());
    ASSERT_EQ(info.Boot->size(), 2u);
    EXPECT_EQ((*info.Boot)[0].UID, second);
    EXPECT_EQ((*info.Boot)[1].Filename, "c");
    EXPECT_EQ((*info.Boot)[1].Size, 7);
    EXPECT_EQ((*info.Boot)[1].SizeTotal, 31);
    // The exact text matters to the page that reads it: with no transfers the list is null and not
    // an empty array, and every number is present even when it is zero.
    EXPECT_EQ(
        *json::Encode(download::StatusInfo{}),
        R"({"command":"status","status":0,"boot":null,"loaded":0,"filesTotal":0,"bytesLoaded":0,"bytesTotal":0,"bytesPerSecond":0,"secondsLeft":0})");

    download::releaseDownload(second);
    download::releaseDownload(third);
    download::releaseDownload(third);  // not in the list any more: no change
    EXPECT_FALSE(download::StatusJSON().Boot.has_value());
    // The status belongs to the process, so it is put back for the tests that follow.
    download::setStatus(download::RunStatus::idle);
}

// A stop acts in every phase of a run, before its first status too, and
// only once; without a run, only a status of one under way makes it act.
TEST(RunState, StopActsInEveryPhaseOfARun) {
    // Every status from 0 to 6 is tried twice, once with no run admitted and once inside an
    // admitted run. Each round resets the state first, so that the stop of one round can't carry
    // over into the next.
    for (const bool admitted : {false, true}) {
        for (const std::int8_t number : {0, 1, 2, 3, 4, 5, 6}) {
            const auto status = static_cast<download::RunStatus>(number);
            download::resetForRun();
            download::setStatus(status);
            if (admitted) {
                // With a status of a run under way (1, 2 or 3) BeginRun may refuse, since it sees
                // a run already; for the other statuses it has to admit.
                ASSERT_TRUE(download::BeginRun() || number == 1 || number == 2 || number == 3);
            }
            const std::size_t events = download::EventLogCopy().size();
            download::Stop("");
            const bool underWay = number == 1 || number == 2 || number == 3;
            // Status 5 is the stopping state itself, so a second stop changes nothing. Otherwise a
            // stop acts if either sign of a run is there. Status 0 without admission: no request,
            // status still 0, no event. Status 0 with admission: the status becomes stopping and
            // one event is added.
            const bool acts = number != 5 && (underWay || admitted);
            const std::string name = std::to_string(number) + (admitted ? " in a run" : "");
            EXPECT_EQ(download::stopRequested(), acts) << name;
            EXPECT_EQ(download::ReadStatus(), acts ? download::RunStatus::stopping : status)
                << name;
            EXPECT_EQ(download::EventLogCopy().size(), events + (acts ? 1 : 0)) << name;
            if (acts && admitted && !underWay) {
                // The run's later phases keep showing that it stops, until its end.
                download::setStatus(download::RunStatus::checking);
                EXPECT_EQ(download::ReadStatus(), download::RunStatus::stopping) << name;
                download::setStatus(download::RunStatus::finished);
                EXPECT_EQ(download::ReadStatus(), download::RunStatus::finished) << name;
            }
            // Only an admission that was certainly granted is given back. For statuses 1 to 3
            // BeginRun may have refused, and then there is nothing to end.
            if (admitted && !underWay) {
                download::EndRun();
            }
        }
    }
    EXPECT_EQ(download::EventLogCopy().back().Message, "Обновление было прервано");
    download::resetForRun();
    download::setStatus(download::RunStatus::idle);
}

TEST(Manifest, ResolveServer) {
    struct Case {
        std::string list, storage;
        std::optional<bool> enabled;
        bool wantEnabled;
        std::string wantStorage;
    };
    // Each row gives list, storage and the optional "enabled" flag, then what should come out. No
    // flag counts as enabled. A storage without a slash at its end gets one; a backslash is not
    // taken for a slash, so one is added behind it too. An empty list or storage gives a disabled
    // server with no storage.
    for (const Case& c : std::vector<Case>{
             {"http://h/client.db", "http://h/patch", std::nullopt, true, "http://h/patch/"},
             {"http://h/client.db", "http://h/patch/", true, true, "http://h/patch/"},
             {"http://h/client.db", "http://h/patch\\", std::nullopt, true, "http://h/patch\\/"},
             {"http://h/client.db", "http://h/patch", false, false, "http://h/patch/"},
             {"", "http://h/patch", true, false, ""},
             {"http://h/client.db", "", true, false, ""},
         }) {
        download::updateLinker request;
        request.List = c.list;
        request.Storage = c.storage;
        request.Enabled = c.enabled;
        const download::Data server = download::resolveServer(request);
        EXPECT_EQ(server.Enabled, c.wantEnabled) << c.storage;
        EXPECT_EQ(server.Storage, c.wantStorage) << c.storage;
    }
    download::Data server;
    server.Storage = "http://h/patch/";
    // A link is the storage address with the row's name behind it. The name is percent-encoded
    // byte by byte as UTF-8, with the slashes left as they are: "?" becomes %3F, "#" becomes %23,
    // and the Cyrillic letter at the end its two bytes %D0%B1. Unescaped, the first two would cut
    // the name off as a query or fragment.
    EXPECT_EQ(download::RowLink(server, "system/a.dat.gzip"), "http://h/patch/system/a.dat.gzip");
    EXPECT_EQ(download::RowLink(server, "sp ace/q?x=1#a 100%+б.txt"),
              "http://h/patch/sp%20ace/q%3Fx%3D1%23a%20100%25%2B%D0%B1.txt");
}

TEST(Manifest, HostsForARunAreTheStorageThenTheMirrorsThatMayJoinIt) {
    using download::HostAddress;
    using Hosts = std::vector<HostAddress>;
    // Each case gives a storage, the mirrors listed in the manifest, and the hosts a run may use,
    // in order and with their weights. The storage stands first with weight 1 whatever the
    // manifest says.
    struct Case {
        std::string name, storage;
        std::vector<patchset::Mirror> mirrors;
        Hosts hosts;
    };
    const std::vector<Case> cases = {
        {"no mirrors", "https://s/p/", {}, Hosts{{"https://s/p/", 1}}},
        {"in order, a slash added, weights kept",
         "https://s/p/",
         {{"https://m1/p", 3}, {"HTTPS://m2/", 1}},
         Hosts{{"https://s/p/", 1}, {"https://m1/p/", 3}, {"HTTPS://m2/", 1}}},
        {"plain http beside plain http",
         "http://s/p/",
         {{"http://m/", 2}},
         Hosts{{"http://s/p/", 1}, {"http://m/", 2}}},
        {"https beside plain http",
         "http://s/p/",
         {{"https://m/", 1}},
         Hosts{{"http://s/p/", 1}, {"https://m/", 1}}},
        {"mixed content",
         "https://s/p/",
         {{"http://m/", 5}, {"https://n/", 1}},
         Hosts{{"https://s/p/", 1}, {"https://n/", 1}}},
        {"other schemes and bad addresses",
         "https://s/p/",
         {{"ftp://m/", 1}, {"file:///srv/", 1}, {"https://m/a b/", 1}, {"https://m/?x", 1}},
         Hosts{{"https://s/p/", 1}}},
        {"the storage or a mirror repeated",
         "https://s/p/",
         {{"https://s/p", 4}, {"https://m/", 1}, {"https://m/", 2}},
         Hosts{{"https://s/p/", 1}, {"https://m/", 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(download::HostsForRun(c.storage, c.mirrors), c.hosts) << c.name;
    }
}

TEST(HostChoice, FilesGoByWeightToTheHostsNotSetAside) {
    // The clock is a variable that the hosts read through the callback, so the test moves time
    // forward itself and needs no sleeping for waits of 30 and 60 seconds.
    std::chrono::steady_clock::time_point now{};
    fetch::Hosts hosts({{"a/", 1}, {"b/", 2}, {"c/", 1}}, 5, [&] { return now; });
    const std::vector<bool> none(3);
    // The five slots: 2, 3 and 2 files in flight at most while others have
    // room (the bytes alone would give b 4 of the first 7 files).
    std::vector<int> got(3);
    // Nothing is released in this loop, so the hosts fill up. The weights 1, 2 and 1 give shares
    // of five slots of 1.25, 2.5 and 1.25, and the counts expected are these rounded up: 2, 3 and
    // 2.
    for (int i = 0; i < 7; ++i) {
        ++got[*hosts.Choose(1000, none)];
    }
    EXPECT_THAT(got, testing::ElementsAre(2, 3, 2));
    for (std::size_t host = 0; host < 3; ++host) {
        for (int i = 0; i < got[host]; ++i) {
            // Given back as unserved, so that these files don't count as bytes that the hosts
            // delivered when the shares are measured next.
            hosts.Release(host, 1000, /*unserved=*/true);
        }
    }
    // The bytes by weight, file after file.
    got = {0, 0, 0};
    // Each file is released before the next is chosen, so the slots play no part and only the
    // bytes delivered so far decide. With weights 1, 2 and 1, 400 files of equal size must fall as
    // 100, 200 and 100.
    for (int i = 0; i < 400; ++i) {
        const std::size_t host = *hosts.Choose(1000, none);
        ++got[host];
        hosts.Release(host, 1000, /*unserved=*/false);
    }
    EXPECT_THAT(got, testing::ElementsAre(100, 200, 100));

    // Set aside for 30 s, then 60 s while it keeps failing; a served file ends that.
    const auto chosen = [&] {
        // Chooses forty files and releases each at once, then tells how many went to each host. A
        // host that is set aside shows as a zero, with its share divided among the others.
        std::vector<int> count(3);
        for (int i = 0; i < 40; ++i) {
            const std::size_t host = *hosts.Choose(1000, none);
            ++count[host];
            hosts.Release(host, 1000, false);
        }
        return count;
    };
    hosts.Failed(1, fetch::HostFault::failed, "no answer");
    EXPECT_THAT(chosen(), testing::ElementsAre(20, 0, 20));
    now += 30s;
    EXPECT_TRUE(hosts.Available(1));
    // A second failure with no served file in between doubles the time: after 59 seconds the host
    // is still out, after 60 it is back.
    hosts.Failed(1, fetch::HostFault::failed, "no answer");
    now += 59s;
    EXPECT_FALSE(hosts.Available(1));
    now += 1s;
    EXPECT_TRUE(hosts.Available(1));
    // A served file clears the record of failures, so the next failure sets the host aside for 30
    // seconds again and not for longer.
    hosts.Served(1);
    hosts.Failed(1, fetch::HostFault::failed, "cut");
    now += 30s;
    EXPECT_TRUE(hosts.Available(1));

    // A 404 counts against nothing but that file.
    hosts.Failed(0, fetch::HostFault::missing, "HTTP status 404");
    EXPECT_TRUE(hosts.Available(0));

    // Every host left set aside: the one back first, at once.
    hosts.Failed(0, fetch::HostFault::failed, "no answer");
    now += 1s;
    hosts.Failed(2, fetch::HostFault::failed, "no answer");
    now += 1s;
    hosts.Failed(1, fetch::HostFault::failed, "no answer");
    EXPECT_EQ(hosts.Choose(1000, none), 0u);
    // Where a file was tried already it is not tried again.
    EXPECT_EQ(hosts.Choose(1000, {true, false, false}), 2u);
    // With every host tried for this file there is nothing left to choose, and the caller gets no
    // host rather than a repeated one.
    EXPECT_EQ(hosts.Choose(1000, {true, true, true}), std::nullopt);
}

TEST(HostChoice, WrongBytesTwiceDropTheHostUnlessItIsTheLastOneLeft) {
    // Wrong bytes weigh more than no answer: a host that failed to answer may be chosen again when
    // no other is left, but a dropped one may not. That is what the choice below with the second
    // host marked as tried shows.
    fetch::Hosts hosts({{"a/", 1}, {"b/", 1}});
    hosts.Failed(0, fetch::HostFault::wrongBytes, "hash");
    EXPECT_FALSE(hosts.Totals()[0].dropped);
    hosts.Failed(0, fetch::HostFault::wrongBytes, "hash");
    EXPECT_TRUE(hosts.Totals()[0].dropped);
    EXPECT_EQ(hosts.Choose(10, {false, true}), std::nullopt);
    // The second host has no other beside it any more. It stays in use after three wrong answers,
    // since without it a run would have nowhere to ask; its failures are still counted.
    hosts.Failed(1, fetch::HostFault::wrongBytes, "hash");
    hosts.Failed(1, fetch::HostFault::wrongBytes, "hash");
    hosts.Failed(1, fetch::HostFault::wrongBytes, "hash");
    EXPECT_FALSE(hosts.Totals()[1].dropped);
    EXPECT_EQ(hosts.Totals()[1].failures, 3u);
}

TEST(Manifest, FetchReplacesTheLocalCopyOnlyWithAWholeManifest) {
    testing_support::TempDataFolder data;
    testing_support::TempFolder scratch;
    std::vector<Row> rows;
    // Enough rows to make the manifest larger than 100000 bytes, as checked below. The answer that
    // is cut after 100000 bytes would otherwise hold the whole file and prove nothing.
    for (int i = 0; i < 3000; ++i) {
        rows.push_back({"file" + std::to_string(i) + ".dat", i, HashOf(std::to_string(i))});
    }
    WriteManifest(scratch.path() / "client.db", rows);
    const std::string manifest = ReadFile(scratch.path() / "client.db");
    ASSERT_GT(manifest.size(), 100000u);
    HttpServer server;
    server.Route("/client.db",
                 [&](const HttpRequest&) { return HttpResponse::Text(200, manifest); });
    server.Route("/missing.db", [](const HttpRequest&) { return HttpResponse::Text(404, "no"); });
    server.Route("/cut.db", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, manifest);
        response.cutAfter = 100000;
        return response;
    });
    server.Route("/page.db", [&](const HttpRequest&) {
        return HttpResponse::Text(200, "<html><body>Down for maintenance</body></html>");
    });

    // The good fetch comes first, so that there is a local copy which the failing fetches could
    // damage.
    const std::optional<download::FetchedManifest> fetched =
        download::hashDBFile(server.url("/client.db"), QuickFetch());
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->hash, Md5Of(manifest));
    ASSERT_EQ(fetched->rows.size(), rows.size());
    EXPECT_EQ(fetched->rows[2999].File, "file2999.dat");
    EXPECT_TRUE(ReadFile(download::LocalManifestPath()) == manifest);
    // Four ways to fail: a refusal by the server, an answer that ends early, a complete answer
    // that is not a database, and an address where no connection can be made. After each the local
    // copy must still be the earlier manifest, byte for byte.
    for (const std::string& failing :
         {server.url("/missing.db"), server.url("/cut.db"), server.url("/page.db"),
          std::string("http://127.0.0.1:1/x")}) {
        EXPECT_FALSE(download::hashDBFile(failing, QuickFetch()).has_value()) << failing;
        EXPECT_TRUE(ReadFile(download::LocalManifestPath()) == manifest) << failing;
    }
}

TEST_F(UpdateTest, FreshFolderGetsIdenticalBytesAndASecondRunFindsEverythingInPlace) {
    // The set mixes what the update treats differently: an empty file, small files published as
    // they are, files above 51200 bytes published compressed, nested folders and names outside
    // ASCII.
    const std::map<std::string, std::string> client = {
        {"readme.txt", "hello"},
        {"empty.ini", ""},
        {"system/big.dat", Content(200000, 3)},
        {"system/deeper/small.dat", Content(1000, 4)},
        {"тексты/файл 1.txt", "кириллица"},
        {"тексты/большой.dat", Content(70000, 13)},
    };
    Publish(client);
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);

    // With an empty folder every row differs, so the number in the third event equals the number
    // of files published.
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 6 файлов", kSuccess));
    for (const auto& [name, content] : client) {
        EXPECT_TRUE(ReadFile(folder / Path(name)) == content) << name;
    }
    // A compressed entry is unpacked under its own name, and the downloaded .gzip must not stay in
    // the client folder.
    EXPECT_FALSE(fs::exists(folder / "system" / "big.dat.gzip"));
    EXPECT_EQ(StoredHash(id), PublishedManifestMd5());
    EXPECT_EQ(download::ReadStatus(), download::RunStatus::finished);
    EXPECT_TRUE(outbox_.Errors().empty());
    // The closing snapshot of the download phase is forced and shows everything loaded.
    const std::vector<Sent> snapshots = outbox_.OfCommand("status");
    ASSERT_FALSE(snapshots.empty());
    // The last status sent has to be the finished one. A page that shows the latest snapshot would
    // otherwise stay at a half-done download.
    EXPECT_EQ(snapshots.back().Status, static_cast<int>(download::RunStatus::finished));
    EXPECT_TRUE(ReadFile(data_.dataFolder() / "client.db") ==
                ReadFile(site_ / "patch" / "client.db"));

    // The counter covers the whole test, so the second run is measured from here.
    const std::size_t requests = server_.TotalRequests();
    WriteManifest(folder / "unused.db", {});  // a stray file the manifest doesn't name
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, kAllInPlace));
    // The manifest twice, nothing else.
    EXPECT_EQ(server_.TotalRequests(), requests + 2);
    EXPECT_EQ(StoredHash(id), PublishedManifestMd5());
    // The total still counts every row of the manifest, even when no file had to be fetched.
    EXPECT_EQ(download::StatusJSON().FilesTotal, 6);
}

// Each row stands for one decision: "same.txt" and "copy.bin" match by hash and are left alone,
// "changed.txt" is fetched. The row whose hash is the word "none" is neither fetched nor counted
// as a failure, since the run ends in success.
TEST_F(UpdateTest, FetchesOnlyFilesWhoseHashDiffers) {
    Publish({{"same.txt", "unchanged"}, {"changed.txt", "new content"}, {"copy.bin", "bytes"}},
            {{"never.txt", 10, "none"}});
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "same.txt", "unchanged");
    // Old and new content are both 11 bytes long, so comparing sizes would miss the change; only
    // the hash finds it.
    WriteFile(folder / "changed.txt", "old content");  // the same size
    WriteFile(folder / "copy.bin", "bytes");
    const std::int64_t id = Register(folder);

    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
    EXPECT_EQ(ReadFile(folder / "changed.txt"), "new content");
    EXPECT_EQ(server_.RequestCount("/patch/changed.txt"), 1u);
    EXPECT_EQ(server_.RequestCount("/patch/same.txt"), 0u);
    EXPECT_EQ(server_.RequestCount("/patch/copy.bin"), 0u);
    EXPECT_EQ(server_.RequestCount("/patch/never.txt"), 0u);
    EXPECT_FALSE(fs::exists(folder / "never.txt"));
}

TEST_F(UpdateTest, HostileRowsTouchNothingOutsideTheClientFolder) {
    // The client folder lies one level below "root", so that a file which escaped by one step
    // would land in "root" and be found by the listing below, still inside the scratch folder.
    const fs::path folder = scratch_.path() / "root" / "client";
    // Names that must be refused on each platform: steps out of the folder with either kind of
    // slash, absolute and drive paths, a colon or a zero byte inside, Windows device names with
    // and without an extension, a dot or space at the end. The last two differ only in case and
    // would be one file on a system that ignores case, so both are refused.
    const std::vector<std::string> hostile = {
        "../outside.txt",
        "a/../../outside.txt",
        "..\\outside.txt",
        "sub\\..\\..\\outside.txt",
        "/" + platform::Utf8(scratch_.path() / "root" / "outside.txt"),
        "C:/outside.txt",
        "c:outside.txt",
        "sub/a:b",
        std::string("sub/x\0y", 7),
        "CON",
        "sub/nul.txt",
        "com1.dat",
        "trailing.",
        "trailing ",
        "a.dat::$DATA",
        "twin.txt",
        "TWIN.txt"};
    std::vector<Row> rows;
    for (const std::string& file : hostile) {
        // The size and hash are those of "evil", which is also what the server holds as
        // outside.txt. Bytes fetched for such a row would pass the check of content, so only the
        // check of names can keep them out.
        rows.push_back({file, 4, HashOf("evil")});
    }
    Publish({{"fine.txt", "fine"}}, rows);
    // Whatever asks for a hostile file would get one.
    WriteFile(site_ / "outside.txt", "evil");
    const std::int64_t id = Register(folder);

    // Every hostile row (both of the twins among them) is a file not in line.
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов",
                                     kWithErrors + std::to_string(hostile.size())));
    // A refused row counts as a failed file. The manifest is therefore not recorded for the
    // folder, and a later run will look at it again.
    EXPECT_EQ(StoredHash(id), "");
    EXPECT_EQ(ReadFile(folder / "fine.txt"), "fine");
    EXPECT_EQ(server_.TotalRequests(), 3u);  // the manifest twice and fine.txt
    std::vector<std::string> found;
    // Lists everything below "root" and not just the client folder, so that files written beside
    // it are seen as well.
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path() / "root")) {
        found.push_back(platform::Utf8(fs::relative(entry.path(), scratch_.path() / "root")));
    }
    EXPECT_THAT(found, ElementsAre(platform::Utf8(fs::path("client")),
                                   platform::Utf8(fs::path("client") / "fine.txt")));
    EXPECT_FALSE(fs::exists("C:/outside.txt"));
}

TEST_F(UpdateTest, A404StopsThePhaseAndLeavesEveryOldFileWhole) {
    std::map<std::string, std::string> client;
    // Five files in all, the number the update transfers at once, so every one of them is in
    // flight when the refusal arrives. Each is below 51200 bytes and published under its own name.
    for (int i = 0; i < 4; ++i) {
        client["slow" + std::to_string(i) + ".bin"] = Content(40000, 10 + i);
    }
    client["missing.bin"] = "will be 404";
    Publish(client);
    const fs::path folder = scratch_.path() / "client";
    for (const auto& [name, content] : client) {
        WriteFile(folder / name, "old " + name);
    }
    for (int i = 0; i < 4; ++i) {
        server_.Route("/patch/slow" + std::to_string(i) + ".bin", [&, i](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / ("slow" + std::to_string(i) + ".bin");
            // Forty pieces with 20 ms after each keep a transfer going for most of a second, long
            // enough for the refusal to find it unfinished.
            response.pieceSize = 1000;
            response.pieceDelay = 20ms;
            return response;
        });
    }
    // The refusal comes once the other four are under way.
    server_.Route("/patch/missing.bin", [](const HttpRequest&) {
        // The refusal is held back until all five transfers are listed and the four slow ones have
        // received bytes. Only then is it certain that each of them reports being broken off, and
        // not that one had finished or had not begun.
        WaitFor([] {
            const download::StatusInfo info = download::StatusJSON();
            if (!info.Boot || info.Boot->size() < 5)
                return false;
            for (const download::fileDownload& entry : *info.Boot) {
                if (entry.Filename != "missing.bin" && entry.Size == 0)
                    return false;
            }
            return true;
        });
        return HttpResponse::Text(404, "gone");
    });
    const std::int64_t id = Register(folder);

    const std::vector<std::string> events = Run(id);
    EXPECT_THAT(outbox_.Errors(), ElementsAre("Произошла ошибка загрузки файла"));
    // Nine events: three from the start of the run, four transfers broken off, the one refused,
    // and the closing one.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 3),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 5 файлов"));
    EXPECT_EQ(events.back(), kStopped);
    std::vector<std::string> middle(events.begin() + 3, events.end() - 1);
    // The transfers end on threads of their own, so the order of the five events in the middle is
    // open; sorting makes them comparable.
    std::sort(middle.begin(), middle.end());
    EXPECT_THAT(middle,
                ElementsAre("Загрузка прервалась: slow0.bin", "Загрузка прервалась: slow1.bin",
                            "Загрузка прервалась: slow2.bin", "Загрузка прервалась: slow3.bin",
                            "Ошибка обновления: При попытке скачать файл " +
                                server_.url("/patch/missing.bin") + " был получен StatusCode 404"));
    EXPECT_EQ(outbox_.OfCommand("status").back().Status,
              static_cast<int>(download::RunStatus::finished));
    EXPECT_EQ(download::ReadStatus(), download::RunStatus::finished);
    // A run that was stopped by a refusal ends with the finished status like any other, but
    // records no manifest hash.
    EXPECT_EQ(StoredHash(id), "");
    for (const auto& [name, content] : client) {
        EXPECT_EQ(ReadFile(folder / name), "old " + name);
    }
    const std::size_t entries = EntryCount(folder);
    // The folder held one old file per row before the run. Any other count would mean a partial
    // download left behind or an old file gone.
    EXPECT_EQ(entries, client.size()) << "no temporary file is left behind";
}

TEST_F(UpdateTest, CancelEndsTransfersInFlightAndStartsNoMore) {
    std::map<std::string, std::string> client;
    // Seven files against five transfers at once: two are still waiting when the stop comes and
    // must not be asked for at all.
    for (int i = 0; i < 7; ++i) {
        client[std::string("f").append(std::to_string(i)).append(".bin")] = Content(30000, 20 + i);
    }
    Publish(client);
    for (const auto& [name, content] : client) {
        server_.Route("/patch/" + name, [&, name = name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / name;
            response.pieceSize = 500;
            response.pieceDelay = 20ms;
            return response;
        });
    }
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);

    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    // Waits until all five places are taken and each has received bytes. A stop at that moment
    // hits five transfers in progress, which makes the number of events below exact.
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        return info.Boot && info.Boot->size() == 5 &&
               std::all_of(info.Boot->begin(), info.Boot->end(),
                           [](const download::fileDownload& entry) { return entry.Size > 0; });
    }));
    download::Stop("");
    // A stopping run still keeps a new one out.
    download::Start(Request(id));
    EXPECT_THAT(outbox_.Errors(), ElementsAre("Уже идет загрузка"));
    run.join();

    // Ten events: three from the start, the stop itself, five transfers broken off, and the
    // closing one.
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[3], "Обновление было прервано");
    for (int i = 4; i < 9; ++i) {
        EXPECT_THAT(events[i], testing::StartsWith("Загрузка прервалась: ")) << i;
    }
    EXPECT_EQ(events.back(), kStopped);
    std::size_t requested = 0;
    for (const auto& [name, content] : client) {
        requested += server_.RequestCount("/patch/" + name);
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    // Five requests over all seven names: no waiting file was started after the stop, and none was
    // asked for twice.
    EXPECT_EQ(requested, 5u);
    EXPECT_EQ(download::ReadStatus(), download::RunStatus::finished);
    EXPECT_EQ(StoredHash(id), "");
    EXPECT_TRUE(fs::is_empty(folder));
}

// A cancelled run keeps what it fetched; the next run keeps only the partial
// files that still belong to a row, and asks for the rest.
TEST_F(UpdateTest, CancelKeepsPartialFilesAndTheNextRunFetchesTheRest) {
    const std::string content = Content(1500000, 75);
    // Written directly and not through Publish, which would compress content of this size. The
    // test needs one large file under its own name, so that the bytes in the partial file can be
    // counted against the server's.
    WriteFile(site_ / "patch" / "big.bin", content);
    WriteManifest(site_ / "patch" / "client.db",
                  {{"big.bin", static_cast<std::int64_t>(content.size()), HashOf(content)}});
    // Read on the server's threads for each answer and changed by the test between the runs, hence
    // atomic.
    std::atomic<bool> slow{true};
    server_.Route("/patch/big.bin", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, content);
        response.ranges = HttpResponse::Ranges::honour;
        // A partial file is only worth keeping if the next request can name the version it belongs
        // to. The ETag gives it that name.
        response.etag = "\"v1\"";
        if (slow) {
            response.pieceSize = 1000;
            response.pieceDelay = 5ms;
        }
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        // More than 20000 bytes must have arrived before the stop, so that there is something to
        // keep and the size checked below is well above zero.
        return info.Boot && info.Boot->size() == 1 && (*info.Boot)[0].Size > 20000;
    }));
    download::Stop("");
    run.join();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kStopped);
    // The tag in a partial file's name is made from the file's address and its hash. A row whose
    // content changed gets another tag, so its old partial file can't be mistaken for the
    // beginning of the new content.
    const std::string tag = download::PartialTag(server_.url("/patch/big.bin"), HashOf(content));
    const fs::path partial = folder / ("big.bin." + tag + ".part");
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(folder / ("big.bin." + tag + ".resume")));
    // Measured between the runs; the next run has to ask for exactly the bytes from here on.
    const std::uint64_t kept = fs::file_size(partial);
    EXPECT_GT(kept, 20000u);
    // A partial file of an earlier form of the row goes.
    WriteFile(folder / "big.bin.0123abcd.part", "stale");
    WriteFile(folder / "big.bin.0123abcd.resume", "{}");

    slow = false;
    EXPECT_EQ(Run(id).back(), kSuccess);
    EXPECT_TRUE(ReadFile(folder / "big.bin") == content);
    // The last request asked for an open range from the size of the kept part. With 30000 bytes
    // kept it would read "bytes=30000-".
    EXPECT_EQ(server_.HeaderValues("range").back(), "bytes=" + std::to_string(kept) + "-");
    // Fetched twice: no more than what was on its way at the stop.
    EXPECT_LE(server_.BytesServed("/patch/big.bin"), content.size() + 64 * 1024);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(platform::Utf8(entry.path().filename()));
    }
    // The partial file, its sidecar and both stale files with another tag are gone.
    EXPECT_THAT(names, ElementsAre("big.bin"));
}

// In a client folder that others can write, a partial file or sidecar may be
// a link someone planted: it is removed and the file fetched anew, and what
// it pointed to is never written.
TEST_F(UpdateTest, APartialFileOrSidecarThatIsALinkIsReplaced) {
    const std::string content = Content(1500000, 76);
    WriteFile(site_ / "patch" / "big.bin", content);
    WriteManifest(site_ / "patch" / "client.db",
                  {{"big.bin", static_cast<std::int64_t>(content.size()), HashOf(content)}});
    server_.Route("/patch/big.bin", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, content);
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"v1\"";
        return response;
    });
    // The test plants files under the exact names the update will look for, so it computes the tag
    // in the same way.
    const std::string tag = download::PartialTag(server_.url("/patch/big.bin"), HashOf(content));
    // A sidecar as the update would accept it: the same address, hash, validator and size as the
    // published file. With a valid record in place, only the link itself can be the reason to
    // start over.
    const std::string record = R"({"address":")" + server_.url("/patch/big.bin") + R"(","hash":")" +
                               HashOf(content) + R"(","validator":"\"v1\"","size":)" +
                               std::to_string(content.size()) + "}";
    for (const std::string linked : {".part", ".resume"}) {
        const fs::path folder = scratch_.path() / ("client" + linked);
        const fs::path victim = scratch_.path() / ("victim" + linked);
        WriteFile(victim, "the victim's own bytes");
        fs::create_directories(folder);
        const fs::path planted = folder / ("big.bin." + tag + linked);
        // Making a link can need special rights, on Windows for one. Where it is refused the test
        // ends here without failing, since there is nothing to plant.
        std::error_code ec;
        fs::create_symlink(victim, planted, ec);
        if (ec) {
            std::cout << "links can't be made here: " << ec.message() << "\n";
            return;
        }
        // The other half of the pair is a real file, so that the update would have cause to
        // continue: a valid sidecar beside a linked partial file, or the first 100000 correct
        // bytes beside a linked sidecar.
        if (linked == ".part") {
            WriteFile(folder / ("big.bin." + tag + ".resume"), record);
        } else {
            WriteFile(folder / ("big.bin." + tag + ".part"), content.substr(0, 100000));
        }
        const std::int64_t id = Register(folder);
        EXPECT_EQ(Run(id).back(), kSuccess) << linked;
        // The file the link led to still has its own bytes. Writing or truncating through the link
        // would have changed them.
        EXPECT_TRUE(ReadFile(victim) == "the victim's own bytes") << linked;
        EXPECT_TRUE(ReadFile(folder / "big.bin") == content) << linked;
        // symlink_status looks at the link and not at its target, so this holds both when nothing
        // is there any more and when a plain file took the name.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(planted))) << linked;
    }
}

TEST_F(UpdateTest, ExpectedSizeIsContentLengthWhenSentElseTheManifestSize) {
    const std::string big = Content(120000, 5);
    // Both files are above the limit for verbatim publishing and are served compressed. The size
    // on the wire thus differs from the size in the row, and the two sources of a total can be
    // told apart.
    Publish({{"chunked.dat", big}, {"sized.dat", Content(130000, 6)}});
    const std::uint64_t sizedLength = fs::file_size(site_ / "patch" / "sized.dat.gzip");
    std::atomic<bool> release{false};
    for (const std::string name : {"chunked.dat.gzip", "sized.dat.gzip"}) {
        server_.Route("/patch/" + name, [&, name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / name;
            // Only one of the two answers announces its length. For the other the update has
            // nothing but the manifest to go by.
            response.sendContentLength = name == "sized.dat.gzip";
            // The answer stops for a second after 100 bytes. In that time the headers have been
            // read and bytes have arrived, but the transfer can't finish and leave the list.
            response.pauseAfter = 100;
            response.pauseFor = 1s;
            // No answer begins before both downloads are listed, so that one can't be over before
            // the other is seen.
            WaitFor([&] { return release.load(); });
            return response;
        });
    }
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        return info.Boot && info.Boot->size() == 2;
    }));
    release = true;
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        return info.Boot && info.Boot->size() == 2 && (*info.Boot)[0].Size > 0 &&
               (*info.Boot)[1].Size > 0;
    }));
    std::map<std::string, std::int64_t> expected;
    const download::StatusInfo snapshot = download::StatusJSON();
    ASSERT_TRUE(snapshot.Boot.has_value());
    for (const download::fileDownload& entry : *snapshot.Boot) {
        expected[entry.Filename] = entry.SizeTotal;
    }
    // Without a length the total is the row's 120000 unpacked bytes; with one it is the compressed
    // length that the server announced.
    EXPECT_EQ(expected["chunked.dat.gzip"], 120000);
    EXPECT_EQ(expected["sized.dat.gzip"], static_cast<std::int64_t>(sizedLength));
    download::Stop("");
    run.join();
}

TEST_F(UpdateTest, CompressedEntryThatIsNotGzipIsRetriedThenFailsLeavingNothing) {
    Publish({{"good.dat", Content(60000, 7)}, {"bad.dat", Content(60000, 8)}});
    // Overwrites the published file after the manifest was made. The row still holds the right
    // size and hash, so only the content served is bad.
    WriteFile(site_ / "patch" / "bad.dat.gzip", "this is not a gzip stream");
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "bad.dat", "old");
    const std::int64_t id = Register(folder);

    const std::vector<std::string> events = Run(id);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], "Файл повреждён при загрузке: bad.dat.gzip");
    EXPECT_EQ(events[4], "Обновление завершено с ошибками, не удалось обновить файлов: 1");
    // One request and two more tries. A stream that can't be unpacked is treated as a damaged
    // transfer, which another attempt might cure.
    EXPECT_EQ(server_.RequestCount("/patch/bad.dat.gzip"), 3u);
    EXPECT_EQ(ReadFile(folder / "bad.dat"), "old");
    EXPECT_FALSE(fs::exists(folder / "bad.dat.gzip"));
    EXPECT_EQ(ReadFile(folder / "good.dat"), Content(60000, 7));
    EXPECT_EQ(download::ReadStatus(), download::RunStatus::finished);
    // One failed file is enough to keep the manifest from being recorded, although the other file
    // was updated.
    EXPECT_EQ(StoredHash(id), "");
}

TEST_F(UpdateTest, ArchiveFillsASecondFolderWithoutDownloadingCompressedFiles) {
    SetArchive(true);
    const std::map<std::string, std::string> client = {{"small.txt", "small"},
                                                       {"data/one.dat", Content(70000, 9)},
                                                       {"two.dat", Content(80000, 10)}};
    Publish(client);
    const fs::path first = scratch_.path() / "first";
    EXPECT_THAT(Run(Register(first)),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 3 файлов", kSuccess));
    const fs::path archive = data_.dataFolder() / "archive";
    // An archive entry is named by the hash of the unpacked content and the published file name
    // without its folder: "data/one.dat" is kept as the hash, an underscore and "one.dat.gzip".
    // Files of the same name in different folders stay apart through the hash.
    EXPECT_EQ(ReadFile(archive / (HashOf(Content(70000, 9)) + "_one.dat.gzip")),
              ReadFile(site_ / "patch" / "data" / "one.dat.gzip"));
    EXPECT_TRUE(fs::exists(archive / (HashOf(Content(80000, 10)) + "_two.dat.gzip")));
    EXPECT_FALSE(fs::exists(first / "data" / "one.dat.gzip"));
    EXPECT_FALSE(fs::exists(first / "two.dat.gzip"));

    const fs::path second = scratch_.path() / "second";
    // The event still speaks of three files, as it counts what differs in the folder and not what
    // has to come over the network.
    EXPECT_THAT(Run(Register(second)),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 3 файлов", kSuccess));
    for (const auto& [name, content] : client) {
        EXPECT_TRUE(ReadFile(second / Path(name)) == content) << name;
    }
    // The second folder was filled without another request for the compressed files. The small one
    // is published verbatim, is not archived, and was fetched twice.
    EXPECT_EQ(server_.RequestCount("/patch/data/one.dat.gzip"), 1u);
    EXPECT_EQ(server_.RequestCount("/patch/two.dat.gzip"), 1u);
    EXPECT_EQ(server_.RequestCount("/patch/small.txt"), 2u);

    // A broken entry is not trusted: the file is fetched and the entry replaced.
    const fs::path entry = archive / (HashOf(Content(80000, 10)) + "_two.dat.gzip");
    WriteFile(entry, "broken");
    const fs::path third = scratch_.path() / "third";
    EXPECT_THAT(Run(Register(third)),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 3 файлов", kSuccess));
    EXPECT_TRUE(ReadFile(third / "two.dat") == Content(80000, 10));
    // One more request than before, for the entry that could not be used; the file "one.dat" still
    // comes from the archive.
    EXPECT_EQ(server_.RequestCount("/patch/two.dat.gzip"), 2u);
    EXPECT_EQ(ReadFile(entry), ReadFile(site_ / "patch" / "two.dat.gzip"));
}

TEST_F(UpdateTest, LeftoversOfAKilledRunAreRemovedAndTheNextRunCompletes) {
    const std::map<std::string, std::string> client = {
        {"a.txt", "new a"}, {"sub/b.dat", Content(60000, 11)}, {"c.dat", Content(70000, 12)}};
    Publish(client);
    const fs::path folder = scratch_.path() / "client";
    // What a launcher killed mid-transfer leaves: old files whole, partial
    // temporary files beside them, and a compressed entry's download that was
    // unpacked but not yet removed.
    WriteFile(folder / "c.dat", client.at("c.dat"));
    // Beside a finished c.dat lies its compressed download. The row names "c.dat.gzip", so this
    // file is the update's own and has to go even though c.dat itself needs nothing.
    WriteFile(folder / "c.dat.gzip", "the whole download of c.dat");
    WriteFile(folder / "a.txt", "old a");
    // Leftovers are recognised by their form: the name of a row's file, published or unpacked,
    // then eight hex digits, then ".part". A file that lacks a row or the digits belongs to
    // someone else and stays.
    WriteFile(folder / "a.txt.0badcafe.part", "new");
    WriteFile(folder / "sub" / "b.dat.gzip.12345678.part", "\x1f\x8b");
    WriteFile(folder / "sub" / "b.dat.9abcdef0.part", "partial");
    WriteFile(folder / "notes.txt.12345678.part", "not ours: no manifest row");
    WriteFile(folder / "a.txt.backup.part", "not ours: no random part");
    const std::int64_t id = Register(folder);

    // Two files differ, a.txt and sub/b.dat. The complete c.dat is found in place by its hash,
    // whatever lies beside it.
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 2 файлов", kSuccess));
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(platform::Utf8(fs::relative(entry.path(), folder)));
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"a.txt", "a.txt.backup.part",
                                               "c.dat", "notes.txt.12345678.part",
                                               "sub",   platform::Utf8(fs::path("sub") / "b.dat")};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ReadFile(folder / "a.txt"), "new a");
}

// The child half of the test below: an update run that the parent kills.
TEST(KilledUpdate, ChildRun) {
    // The parent passes the request in an environment variable. In an ordinary run of all tests
    // the variable is empty and this test skips itself.
    const std::string request = platform::Environment("LAUNCHER_TEST_CHILD_UPDATE");
    if (request.empty()) {
        GTEST_SKIP() << "runs only as the child process of a test";
    }
    // No fixture and no quick transfer options here: the child runs the update as it is, against
    // the folder and the server that the parent set up.
    download::Start(request);
}

TEST_F(UpdateTest, KilledDuringDownloadsEveryFileIsOldOrNewAndTheNextRunCompletes) {
    const std::map<std::string, std::string> client = {{"small.txt", "new small"},
                                                       {"slow.bin", Content(40000, 30)},
                                                       {"slow.dat", Content(200000, 31)},
                                                       {"fast.dat", Content(100000, 32)}};
    Publish(client);
    const fs::path folder = scratch_.path() / "client";
    for (const auto& [name, content] : client) {
        WriteFile(folder / name, "old " + name);
    }
    // The two stalled files cover both ways a file is published, verbatim and compressed. Each
    // stops after 500 bytes, which is the size the parent looks for on disk.
    for (const std::string name : {"slow.bin", "slow.dat.gzip"}) {
        server_.Route("/patch/" + name, [&, name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / name;
            response.pauseAfter = 500;  // until the server goes
            return response;
        });
    }
    const std::int64_t id = Register(folder);
    // Both stalled transfers have written their first bytes to a temporary file.
    const auto stalledTransfers = [&] {
        // The child renames finished files meanwhile: an entry may be gone.
        std::size_t partial = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            // Adds one for each partial file of exactly 500 bytes. If the file vanished in
            // between, file_size with an error code gives its largest value, which is not 500, so
            // nothing is thrown and nothing counted.
            partial +=
                entry.path().extension() == ".part" && fs::file_size(entry.path(), ec) == 500;
        }
        return partial;
    };

    // Set before the child is started, because a process takes its environment over at its start.
    platform::SetEnvironment("LAUNCHER_TEST_CHILD_UPDATE", Request(id));
    const fs::path childLog = scratch_.path() / "child.log";
    // The child is this same test program, told to run only the test above. Its output goes to a
    // file, which is shown if the wait fails.
    boost::process::child child(platform::ExecutablePath(), "--gtest_filter=KilledUpdate.ChildRun",
                                (boost::process::std_out & boost::process::std_err) > childLog);
    // Cleared at once, so that the skipping test does not take this process for a child.
    platform::SetEnvironment("LAUNCHER_TEST_CHILD_UPDATE", "");
    // fast.dat is not opened while the child may be replacing it: on Windows
    // a reader without delete sharing makes the rename fail, as the game's
    // own hold would.
    const bool stalled = WaitFor([&] {
        std::error_code ec;
        return stalledTransfers() == 2 &&
               fs::file_size(folder / "fast.dat", ec) == client.at("fast.dat").size();
    });
    // The child is ended before the result of the wait is asserted. An assertion first would leave
    // the process running when the wait had failed.
    child.terminate();
    child.wait();
    ASSERT_TRUE(stalled) << ReadFile(childLog);

    for (const auto& [name, content] : client) {
        const std::string now = ReadFile(folder / name);
        // The promise of the update after a kill: each file is entirely the old one or entirely
        // the new one, with nothing between.
        EXPECT_TRUE(now == "old " + name || now == content) << name;
    }
    EXPECT_EQ(ReadFile(folder / "slow.bin"), "old slow.bin");
    EXPECT_EQ(ReadFile(folder / "slow.dat"), "old slow.dat");

    // The routes are replaced by answers that don't stall, so the next run can complete.
    for (const std::string name : {"slow.bin", "slow.dat.gzip"}) {
        server_.Route("/patch/" + name, [&, name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / name;
            return response;
        });
    }
    const std::vector<std::string> events = Run(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kSuccess);
    for (const auto& [name, content] : client) {
        EXPECT_TRUE(ReadFile(folder / name) == content) << name;
    }
    // The partial files of the killed run are gone too, so the folder holds only the files of the
    // manifest.
    EXPECT_EQ(stalledTransfers(), 0u);
    const std::size_t entries = EntryCount(folder);
    EXPECT_EQ(entries, client.size());
}

TEST_F(UpdateTest, StalledTransferFailsOnlyItsFile) {
    fetch::Options quick = QuickFetch();
    // A transfer that brings too little for this long counts as broken. It is set well below a
    // second and a half of patience per attempt times the three attempts, so the test lasts a few
    // seconds and not until the server goes.
    quick.http.stallTimeout = 1500ms;
    download::SetTransferOptions(quick);
    Publish({{"stalls.bin", Content(20000, 12)}, {"fine.bin", "fine"}});
    server_.Route("/patch/stalls.bin", [&](const HttpRequest&) {
        HttpResponse response;
        response.file = site_ / "patch" / "stalls.bin";
        response.pauseAfter = 5000;  // until the server goes
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "stalls.bin", "old");
    const std::int64_t id = Register(folder);

    const std::vector<std::string> events = Run(id);
    EXPECT_THAT(events, testing::Contains("Загрузка прервалась: stalls.bin"));
    // Unlike a refusal with an HTTP error, a broken connection does not stop the other files: the
    // run goes on and counts one failure at its end.
    EXPECT_EQ(events.back(), "Обновление завершено с ошибками, не удалось обновить файлов: 1");
    EXPECT_EQ(ReadFile(folder / "stalls.bin"), "old");
    EXPECT_EQ(ReadFile(folder / "fine.bin"), "fine");
}

// One large verbatim file served by a server that misbehaves on some
// attempts in each way a connection or a server can; the table says how the
// run ends, how many bytes of the file the server sent and what the update
// waited between attempts. A second run, where a case has one, meets a
// well-behaved server.
TEST_F(UpdateTest, TransfersResumeAndRetryAsTheServerAllows) {
    // One MiB, so that half of it is above the 300 KiB that count as progress, while a quarter
    // (256 KiB) is below. The cases rest on both relations.
    constexpr std::size_t kSize = 1 << 20;
    constexpr std::uint64_t kHalf = kSize / 2;
    const std::string content = Content(kSize, 70);
    const std::string other = Content(kSize, 71);  // what a changed file holds
    // A well-behaved answer: the full body, ranges honoured, and an ETag by which a later request
    // can ask for the rest of the same version. The cases take it and spoil one property each.
    const auto whole = [](const std::string& body, std::string etag = "\"v1\"") {
        HttpResponse response = HttpResponse::Text(200, body);
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = std::move(etag);
        return response;
    };
    // Breaks the connection off after this many bytes of the answer. For an answer to a range
    // these are bytes of the range, not positions in the file.
    const auto cut = [](HttpResponse response, std::uint64_t after) {
        response.cutAfter = after;
        return response;
    };
    // A busy server, with or without a Retry-After header telling how long to wait.
    const auto busy = [](std::string retryAfter = "") {
        HttpResponse response = HttpResponse::Text(503, "");
        if (!retryAfter.empty()) {
            response.headers.emplace_back("Retry-After", retryAfter);
        }
        return response;
    };
    using Answer = std::function<HttpResponse(int attempt)>;
    // The answer is given the number of the attempt, counted from 1 over both runs. "served" is
    // the sum of the file's bytes over the whole first run, so it shows whether a second attempt
    // went on or began anew.
    struct Case {
        std::string name;
        Answer answer;
        std::string last;  // the run's final event
        std::uint64_t served;
        std::vector<std::chrono::milliseconds> waits;
        bool secondRun = false;
        std::uint64_t servedAfterSecondRun = 0;
    };
    const std::string failed = "Обновление завершено с ошибками, не удалось обновить файлов: 1";
    // An attempt that breaks off after adding 300 KiB or more is followed at
    // once and uses up no attempt.
    constexpr std::uint64_t kProgress = 300 * 1024;
    const std::vector<Case> cases = {
        {"cut once, the rest asked for at once",
         [&](int n) { return n == 1 ? cut(whole(content), kHalf) : whole(content); },
         kSuccess,
         kSize,
         {}},
        {"cut once, the range ignored: sent whole again",
         [&](int n) {
             // The server has no support for ranges, so the second answer is the whole file again.
             // The total is half a file and one file, and the half received first is of no use.
             HttpResponse response = n == 1 ? cut(whole(content), kHalf) : whole(content);
             response.ranges = HttpResponse::Ranges::ignore;
             return response;
         },
         kSuccess,
         kHalf + kSize,
         {}},
        {"cut once, no validator: nothing resumed, a wait",
         [&](int n) { return n == 1 ? cut(whole(content, ""), kHalf) : whole(content, ""); },
         kSuccess,
         kHalf + kSize,
         {10ms}},
        {"the file changed between attempts: the partial is dropped",
         [&](int n) { return n == 1 ? cut(whole(other, "\"old\""), kHalf) : whole(content); },
         kSuccess,
         kHalf + kSize,
         {}},
        {"a server that splices another file's rest: the hash refuses it",
         [&](int n) {
             // The first half comes from another file, yet under the same ETag, so the update has
             // no reason to start over and joins both halves. Only the hash of the result shows
             // the mix. A third attempt then fetches everything: half, half and a whole, with a
             // wait before it because the damaged result counts as a failed attempt.
             HttpResponse response = whole(n == 1 ? other : content);
             return n == 1 ? cut(response, kHalf) : response;
         },
         kSuccess,
         kHalf + kHalf + kSize,
         {10ms}},
        {"the range refused (416): started over at once",
         [&](int n) {
             // The first attempt keeps half, the second asks for the rest and is told that the
             // range can't be served. The partial file is then given up and the third attempt gets
             // the whole file, without a wait and at no cost of the first half's progress.
             return n == 1   ? cut(whole(content), kHalf)
                    : n == 2 ? HttpResponse::Text(416, "")
                             : whole(content);
         },
         kSuccess,
         kHalf + kSize,
         {}},
        {"stalled half-way, then the rest",
         [&](int n) {
             // The first answer stops half-way without closing. The stall timeout ends it, and
             // since half a MiB counts as progress the rest is asked for at once; in total the
             // file is sent exactly once.
             HttpResponse response = whole(content);
             if (n == 1) {
                 response.pauseAfter = kHalf;  // until the server goes
             }
             return response;
         },
         kSuccess,
         kSize,
         {}},
        {"cut every 310 KiB: more cuts than attempts, each after progress",
         [&](int) { return cut(whole(content), 310 * 1024); },
         kSuccess,
         kSize,
         {}},
        {"503 twice, then served",
         [&](int n) { return n <= 2 ? busy() : whole(content); },
         kSuccess,
         kSize,
         {10ms, 20ms}},
        {"503 with Retry-After, capped",
         [&](int n) { return n == 1   ? busy("7")
                             : n == 2 ? busy("100")
                                      : whole(content); },
         kSuccess,
         kSize,
         {7000ms, 30000ms}},
        {"503 at every attempt: the run stops as for any refusal",
         [&](int) { return busy(); },
         kStopped,
         0,
         {10ms, 20ms}},
        {"cut at every attempt before much came: kept for the next run, which fetches the rest",
         [&](int n) { return n <= 3 ? cut(whole(content), kSize / 4) : whole(content); },
         failed,
         3 * (kSize / 4),
         {10ms, 20ms},
         true,
         kSize},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has its own name, and so its own address on the server. Byte counts and
        // requests are then counted from zero, and a partial file of an earlier case can't be
        // taken up.
        const std::string name = "case" + std::to_string(i) + "/big.bin";
        WriteFile(site_ / "patch" / Path(name), content);
        WriteManifest(site_ / "patch" / "client.db",
                      {{name, static_cast<std::int64_t>(kSize), HashOf(content)}});
        std::atomic<int> attempt{0};
        // The route refers to this round's case and counter. That holds because the run ends
        // within the round, and the next round publishes another address.
        server_.Route("/patch/" + name, [&](const HttpRequest&) { return c.answer(++attempt); });
        std::mutex lock;
        std::vector<std::chrono::milliseconds> waits;  // guarded by lock
        fetch::Options options = QuickFetch();
        // Long enough for a loaded machine's first bytes; the stalled case waits it out.
        options.http.stallTimeout = 3s;
        options.retry.progress = kProgress;
        // Takes the place of the real sleep: the delay is recorded and the call returns at once.
        // The case with delays of 7 and 30 seconds therefore costs no time. Files are fetched on
        // other threads, hence the lock.
        options.wait = [&](std::chrono::milliseconds delay) {
            std::lock_guard<std::mutex> hold(lock);
            waits.push_back(delay);
            return true;
        };
        download::SetTransferOptions(options);
        const fs::path folder = scratch_.path() / ("client" + std::to_string(i));
        WriteFile(folder / Path(name), "old");
        const std::int64_t id = Register(folder);

        const std::vector<std::string> events = Run(id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.last);
        // The count of bytes is what tells a resumed transfer from a repeated one; the final
        // content would be right in both cases.
        EXPECT_EQ(server_.BytesServed("/patch/" + name), c.served);
        EXPECT_EQ(waits, c.waits);
        const bool done = c.last == kSuccess;
        // Either the new file whole or the old one untouched. A failed run must not show its
        // partial bytes under the file's own name.
        EXPECT_TRUE(ReadFile(folder / Path(name)) == (done ? content : "old"));
        if (done) {
            // Nothing but the file itself.
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry :
                 fs::directory_iterator(folder / ("case" + std::to_string(i)))) {
                ++entries;
            }
            EXPECT_EQ(entries, 1u);
        }
        if (c.secondRun) {
            // The first run got three quarters, 256 KiB at each attempt. The second asks for the
            // last quarter only, which brings the total to exactly one file.
            EXPECT_EQ(Run(id).back(), kSuccess);
            EXPECT_EQ(server_.BytesServed("/patch/" + name), c.servedAfterSecondRun);
            EXPECT_TRUE(ReadFile(folder / Path(name)) == content);
        }
    }
}

TEST(DiskSpace, WhatADownloadTakes) {
    testing_support::TempFolder scratch;
    const std::string folder = platform::Utf8(scratch.path());
    // Two old files on disk, of 1000 and 500 bytes, from which the cases work out how much is
    // added and how much is needed only for a time.
    WriteFile(scratch.path() / "replaced.bin", std::string(1000, 'o'));
    WriteFile(scratch.path() / "packed.dat", std::string(500, 'o'));
    // The hash is a placeholder: nothing is fetched or compared here, only names, places and sizes
    // count. A name that ends in .gzip marks a compressed entry, whose unpacked file is the one
    // without that ending.
    const auto file = [&](std::string name, std::int64_t size) {
        return download::FileInfo{name, "http://h/" + name, folder + "/" + name, size, "1"};
    };
    struct Case {
        std::string name;
        std::vector<download::FileInfo> files;
        bool archive;
        std::uint64_t client, archiveBytes;
    };
    // What stays: the new size less the old file's. What is needed for a time: the old file's
    // size, and for a compressed entry its published copy, counted at the row's size. For
    // packed.dat over 500 old bytes: 2500 stay, 500 and 3000 come on top. In the last case the six
    // sizes make 210, with no old files to hold beside them.
    for (const Case& c : std::vector<Case>{
             {"a new file: its size", {file("new.bin", 3000)}, false, 3000, 0},
             // The old file stays until the new one is whole beside it.
             {"a replaced file: what it adds, and the old beside it for a while",
              {file("replaced.bin", 3000)},
              false,
              2000 + 1000,
              0},
             {"a compressed entry: its published copy for a while",
              {file("packed.dat.gzip", 3000)},
              false,
              2500 + 500 + 3000,
              0},
             {"with the archive, every published copy stays",
              {file("packed.dat.gzip", 3000)},
              true,
              2500 + 500 + 3000,
              3000},
             {"only five in flight at once",
              {file("a", 10), file("b", 20), file("c", 30), file("d", 40), file("e", 50),
               file("f", 60)},
              false,
              210 + 0,
              0},
         }) {
        const download::SpaceNeeded needed = download::SpaceFor(Source(c.files), c.archive);
        EXPECT_EQ(needed.client, c.client) << c.name;
        EXPECT_EQ(needed.archive, c.archiveBytes) << c.name;
    }
    const std::vector<download::FileInfo> small{file("new.bin", 3000)};
    EXPECT_FALSE(download::DiskSpaceShortage(folder, Source(small)));
    // 2 to the power of 60 bytes, more than any disk here has free. Divided by the bytes of a MiB
    // this gives 2 to the power of 40, the 1099511627776 in the message.
    const std::vector<download::FileInfo> huge{file("huge.bin", std::int64_t{1} << 60)};
    const std::optional<std::string> refusal = download::DiskSpaceShortage(folder, Source(huge));
    ASSERT_TRUE(refusal);
    EXPECT_THAT(*refusal, testing::StartsWith(
                              "Недостаточно места на диске: нужно 1099511627776 МБ, свободно "));
}

// The child half of the test below: an update run in a mount namespace of
// its own, into a client folder on a small volume mounted there.
TEST(SmallVolume, ChildRun) {
    const std::string request = platform::Environment("LAUNCHER_TEST_SMALL_VOLUME");
    if (request.empty()) {
        GTEST_SKIP() << "runs only as the child process of a test";
    }
    download::Start(request);
    std::string events;
    for (const download::Event& event : download::EventLogCopy()) {
        events += event.Message + "\n";
    }
    // The event log lives in the child's memory, so the child writes it to a file where the parent
    // can read it.
    WriteFile(platform::PathFromUtf8(platform::Environment("LAUNCHER_TEST_SMALL_VOLUME_EVENTS")),
              events);
}

TEST_F(UpdateTest, TooLittleSpaceRefusesBeforeTheFirstByte) {
#ifdef _WIN32
    GTEST_SKIP() << "a small volume is made with a Linux mount namespace";
#else
    const fs::path unshare = boost::process::search_path("unshare");
    // Runs a harmless command in a new mount namespace first. Root inside a container may still be
    // denied this, and then the test is skipped instead of failing.
    if (geteuid() != 0 || unshare.empty() ||
        boost::process::system(unshare, "-m", "true",
                               boost::process::std_out > boost::process::null,
                               boost::process::std_err > boost::process::null) != 0) {
        GTEST_SKIP() << "mounting a small volume needs root and unshare(1)";
    }
    Publish({{"huge.bin", Content(24 << 20, 80)}, {"small.txt", "small"}});
    const fs::path folder = scratch_.path() / "small-volume";
    // Registered before the child starts and outside its namespace, so the folder's id and the
    // mount point exist when the child needs them.
    const std::int64_t id = Register(folder);
    const fs::path eventsFile = scratch_.path() / "events.txt";
    platform::SetEnvironment("LAUNCHER_TEST_SMALL_VOLUME", Request(id));
    platform::SetEnvironment("LAUNCHER_TEST_SMALL_VOLUME_EVENTS", platform::Utf8(eventsFile));
    // The shell mounts a volume of 8 MiB over the client folder inside the new namespace and then
    // becomes the test program. The mount is not visible outside and goes away with the namespace,
    // so there is nothing to undo. The two paths are passed as $0 and $1 and need no quoting in
    // the script.
    const int status = boost::process::system(
        unshare, "-m", "sh", "-c",
        R"(mount -t tmpfs -o size=8m tmpfs "$0" && exec "$1" --gtest_filter=SmallVolume.ChildRun)",
        platform::Utf8(folder), platform::Utf8(platform::ExecutablePath()),
        boost::process::std_out > boost::process::null);
    platform::SetEnvironment("LAUNCHER_TEST_SMALL_VOLUME", "");
    ASSERT_EQ(status, 0);
    const std::string events = ReadFile(eventsFile);
    // The 49 comes from 24 MiB for the unpacked file, as much again for its compressed copy
    // counted at the row's size, and the 5 bytes of small.txt, rounded up to the next MiB.
    EXPECT_THAT(events,
                testing::EndsWith("Необходимо обновить 2 файлов\n"
                                  "Недостаточно места на диске: нужно 49 МБ, свободно 8 МБ\n"));
    // The check comes before the first transfer: not even the small file, which would have fitted,
    // was asked for.
    EXPECT_EQ(server_.RequestCount("/patch/huge.bin.gzip"), 0u);
    EXPECT_EQ(server_.RequestCount("/patch/small.txt"), 0u);
    EXPECT_EQ(StoredHash(id), "");
#endif
}

TEST_F(UpdateTest, RefusalsAndEarlyFailures) {
    Publish({{"a.txt", "a"}});
    const std::int64_t id = Register(scratch_.path() / "client");
    const std::string list = server_.url("/patch/client.db");
    const std::string storage = server_.url("/patch");
    struct Case {
        std::string name, request;
        // The messages the page gets. None are expected for a request that can't be read, as it is
        // dropped without a run.
        std::vector<std::string> errors;
        download::RunStatus status;
    };
    for (const Case& c : std::vector<Case>{
             {"no folder", Request(0), {"Не выбрана папка игры"}, download::RunStatus::failed},
             // The folder store's own reply.
             {"unknown folder",
              Request(999),
              {"sql: no rows in result set"},
              download::RunStatus::failed},
             {"disabled server",
              R"({"updateDirID":)" + std::to_string(id) + R"(,"list":")" + list +
                  R"(","storage":")" + storage + R"(","enabled":false})",
              {"Сервер не имеет разрешения на использование лаунчера"},
              download::RunStatus::failed},
             {"manifest missing",
              Request(id, server_.url("/patch/none.db")),
              {"Не удалось получить список файлов"},
              download::RunStatus::failed},
             {"unreadable request", R"({"updateDirID":"1"})", {}, download::RunStatus::idle},
         }) {
        Outbox outbox;
        // A case must show its own status. The refused runs leave a failed status behind, while
        // the unreadable request must leave the status as it found it.
        download::setStatus(download::RunStatus::idle);
        const std::size_t requests = server_.TotalRequests();
        Run(c.request);
        EXPECT_EQ(outbox.Errors(), c.errors) << c.name;
        EXPECT_EQ(download::ReadStatus(), c.status) << c.name;
        // Apart from the case whose manifest has to be asked for to find it gone, the refusals are
        // decided without a single request to the server.
        if (c.name != "manifest missing") {
            EXPECT_EQ(server_.TotalRequests(), requests) << c.name;
        }
    }
    // The gateway is remembered even for a server that may not be served.
    EXPECT_EQ(config::GatewayURL(), server_.url(""));
}

TEST_F(UpdateTest, ARunUnderWayKeepsOthersOut) {
    Publish({{"a.txt", "a"}});
    std::atomic<bool> release{false};
    // The first run hangs on its manifest until the test lets it go. The answer then is the
    // ordinary manifest, served under a second address so that the other request would not hang as
    // well.
    server_.Route("/patch/slow.db", [&](const HttpRequest&) {
        WaitFor([&] { return release.load(); });
        HttpResponse response;
        response.file = site_ / "patch" / "client.db";
        return response;
    });
    const std::int64_t id = Register(scratch_.path() / "client");
    std::vector<std::string> events;
    std::thread run([&] { events = Run(Request(id, server_.url("/patch/slow.db"))); });
    // Waiting for the checking status makes sure that the run has been admitted before the second
    // one is asked for.
    ASSERT_TRUE(WaitFor([] { return download::ReadStatus() == download::RunStatus::checking; }));
    download::Start(Request(id));
    release = true;
    run.join();
    EXPECT_THAT(outbox_.Errors(), ElementsAre("Уже идет загрузка"));
    // The refused request left no trace in the events of the run under way, and did not stop it.
    EXPECT_THAT(events, ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
}

// One file of a patch set served wrongly in each way a broken or hostile
// server can, or its manifest; none may end in success or in a broken client.
class HostileServerTest : public UpdateTest {
  protected:
    // Describes one way of serving one file wrongly. The answer is a function of the published
    // bytes, so a case can cut, extend or alter the real content.
    struct Case {
        std::string name;
        std::string path;  // the published file answered wrongly
        std::function<HttpResponse(const std::string& published)> answer;
        std::string event;  // the file's event; empty where the manifest fails
        bool succeeds = false;
        std::size_t requests = 0;  // for the file served wrongly; 0: not counted
    };

    // `fineFiles` more files that are served well: many make the manifest
    // span several pages.
    void Play(const std::vector<Case>& cases, int fineFiles) {
        // Every case publishes under its own folder and updates its own client folder, so request
        // counts and leftovers belong to that case alone.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string folderName = "case" + std::to_string(i);
            // One verbatim and one compressed file are in every set. One of them is the victim and
            // the other shows that a failure stays with its own file.
            std::map<std::string, std::string> files = {{"f.dat", verbatim}, {"g.dat", packed}};
            for (int n = 0; n < fineFiles; ++n) {
                files["fine/" + std::to_string(n) + ".txt"] = std::to_string(n);
            }
            Publish(files, {}, folderName);
            // Read before the route is set, then given to the handler by value, so the handler
            // changes a copy and the file on disk stays as published.
            const std::string published = ReadFile(site_ / folderName / Path(c.path));
            server_.Route("/" + folderName + "/" + c.path,
                          [&c, published](const HttpRequest&) { return c.answer(published); });
            const fs::path folder = scratch_.path() / folderName;
            WriteFile(folder / "f.dat", "old f");
            WriteFile(folder / "g.dat", "old g");
            const std::int64_t id = Register(folder);
            // The local manifest may be that of an earlier case. A bad one must leave it exactly
            // as it is, whatever it was.
            const std::string localBefore = ReadFile(download::LocalManifestPath());

            Outbox outbox;
            const std::vector<std::string> events = Run(Request(
                id, server_.url("/" + folderName + "/client.db"), server_.url("/" + folderName)));
            if (c.path == "client.db") {
                EXPECT_THAT(outbox.Errors(), ElementsAre("Не удалось получить список файлов"));
                // A bad manifest ends the run before its first event. The page hears of it through
                // the error message alone.
                EXPECT_TRUE(events.empty());
                EXPECT_EQ(download::ReadStatus(), download::RunStatus::failed);
                EXPECT_TRUE(ReadFile(download::LocalManifestPath()) == localBefore);
                EXPECT_EQ(ReadFile(folder / "f.dat"), "old f");
                EXPECT_EQ(StoredHash(id), "");
                continue;
            }
            EXPECT_TRUE(outbox.Errors().empty());
            ASSERT_FALSE(events.empty());
            if (c.succeeds) {
                EXPECT_EQ(events.back(), kSuccess);
                EXPECT_TRUE(ReadFile(folder / "f.dat") == verbatim);
                // The manifest is recorded in the one kind of case that ends well, where the
                // server's odd answer still carried the right bytes.
                EXPECT_EQ(StoredHash(id), Md5Of(ReadFile(site_ / folderName / "client.db")));
                continue;
            }
            EXPECT_THAT(events, testing::Contains(c.event));
            EXPECT_EQ(events.back(),
                      "Обновление завершено с ошибками, не удалось обновить файлов: 1");
            if (c.requests > 0) {
                EXPECT_EQ(server_.RequestCount("/" + folderName + "/" + c.path), c.requests);
            }
            EXPECT_EQ(StoredHash(id), "");
            // The file served wrongly stays as it was, the other one is new, and
            // nothing else is left behind.
            const bool verbatimFailed = c.path == "f.dat";
            // Old content for the file that failed, new content for the other, decided by which of
            // the two the case spoils.
            EXPECT_TRUE(ReadFile(folder / "f.dat") == (verbatimFailed ? "old f" : verbatim));
            EXPECT_TRUE(ReadFile(folder / "g.dat") == (verbatimFailed ? packed : "old g"));
            EXPECT_FALSE(fs::exists(folder / "g.dat.gzip"));
            const std::size_t entries = EntryCount(folder);
            // The fine files sit together in one subfolder, which counts as a single entry beside
            // the two files.
            EXPECT_EQ(entries, fineFiles > 0 ? 3u : 2u);  // f.dat, g.dat, fine
        }
    }

    // Sizes on either side of the limit for verbatim publishing: the first goes out as f.dat, the
    // second as g.dat.gzip.
    const std::string verbatim = Content(30000, 40);
    const std::string packed = Content(60000, 41);
    // The same length as the verbatim file, so that a check of the size can't find the swap and
    // only the hash can.
    const std::string otherSameSize = Content(30000, 42);
};

TEST_F(HostileServerTest, FilesServedWronglyNeverEndInSuccessOrABrokenClient) {
    Play(
        {
            {"wrong bytes of the same size", "f.dat",
             [&](const std::string&) { return HttpResponse::Text(200, otherSameSize); },
             "Файл повреждён при загрузке: f.dat"},
            {"short body", "f.dat",
             [](const std::string& published) {
                 HttpResponse response = HttpResponse::Text(200, published);
                 response.cutAfter = published.size() / 2;
                 return response;
             },
             "Загрузка прервалась: f.dat"},
            {"body past the row's size, without a length", "f.dat",
             [](const std::string& published) {
                 // With no length announced the update can't know beforehand that too much is
                 // coming. It has to stop while reading, once the body goes past what the row
                 // allows.
                 HttpResponse response =
                     HttpResponse::Text(200, published + std::string(200000, 'x'));
                 response.sendContentLength = false;
                 return response;
             },
             "Файл больше ожидаемого: f.dat"},
            {"length announced past the row's size", "f.dat",
             [](const std::string& published) {
                 // The body itself is right; the announcement of 1 GiB for a file of 30000 bytes
                 // is reason enough to refuse it.
                 HttpResponse response = HttpResponse::Text(200, published);
                 response.announcedLength = std::uint64_t{1} << 30;
                 return response;
             },
             "Файл больше ожидаемого: f.dat"},
            // Only the announced bytes are the body; they are checked like any other.
            {"body longer than its length", "f.dat",
             [](const std::string& published) {
                 // The client stops reading at the announced length, as HTTP asks. What follows
                 // never becomes part of the file, so the content is right and the run succeeds.
                 HttpResponse response = HttpResponse::Text(200, published + "trailing junk");
                 response.announcedLength = published.size();
                 return response;
             },
             "", true},
            {"gzip bomb", "g.dat.gzip",
             [](const std::string&) {
                 // Zeros compress to a very small fraction, so a modest answer would unpack to 64
                 // MiB where the row speaks of 60000 bytes. The limit on the size has to hold for
                 // the unpacked side as well.
                 return HttpResponse::Text(200, Gzip(std::string(64 << 20, '\0')));
             },
             "Файл больше ожидаемого: g.dat.gzip"},
            {"gzip of other bytes", "g.dat.gzip",
             [](const std::string&) { return HttpResponse::Text(200, Gzip(Content(60000, 43))); },
             "Файл повреждён при загрузке: g.dat.gzip", false, 3},
            // A broken stream is a bad transfer like other bytes: asked again,
            // and nothing of it reaches the client folder.
            {"one bit flipped in a gzip stream", "g.dat.gzip",
             [](const std::string& published) {
                 std::string flipped = published;
                 // The exclusive or changes a single bit in the middle of the stream. The length
                 // stays the same, so only unpacking or the hash can tell.
                 flipped[flipped.size() / 2] ^= 0x10;
                 return HttpResponse::Text(200, flipped);
             },
             "Файл повреждён при загрузке: g.dat.gzip", false, 3},
            {"a gzip stream cut inside", "g.dat.gzip",
             [](const std::string& published) {
                 // The HTTP answer is complete and has the right length for its body, so the
                 // transfer looks good. It is the gzip stream inside that ends too soon.
                 return HttpResponse::Text(200, published.substr(0, published.size() / 2));
             },
             "Файл повреждён при загрузке: g.dat.gzip", false, 3},
        },
        0);
}

TEST_F(HostileServerTest, ManifestsServedWronglyChangeNothing) {
    // A manifest that fails leaves no event for a file. Play goes on to the next case before it
    // looks at this member, so it only fills the place.
    const std::string manifestFails;
    Play(
        {
            {"HTML manifest", "client.db",
             [](const std::string&) {
                 return HttpResponse::Text(200, "<html><body>Down for maintenance</body></html>");
             },
             manifestFails},
            {"truncated manifest", "client.db",
             [](const std::string& published) {
                 // A hundred bytes short, but a complete answer as HTTP goes. The start of the
                 // file is a proper SQLite header, so looking only at the first bytes would accept
                 // it.
                 return HttpResponse::Text(200, published.substr(0, published.size() - 100));
             },
             manifestFails},
            {"manifest cut on the way", "client.db",
             [](const std::string& published) {
                 HttpResponse response = HttpResponse::Text(200, published);
                 response.cutAfter = published.size() / 2;
                 return response;
             },
             manifestFails},
            {"manifest announced past its cap", "client.db",
             [](const std::string& published) {
                 HttpResponse response = HttpResponse::Text(200, published);
                 // A length of 1 TiB has to be refused from the header alone, before any body is
                 // read or room is made for it.
                 response.announcedLength = std::uint64_t{1} << 40;
                 return response;
             },
             manifestFails},
        },
        300);
}

// A cancel ends the run within moments whatever it waits for, and the next
// run is admitted at once. The servers here never finish on their own.
TEST_F(UpdateTest, CancelEndsTheRunWithinMomentsInEveryPhase) {
    Publish({{"a.txt", "new a"}, {"big.bin", Content(200000, 3)}});
    const std::string manifest = ReadFile(site_ / "patch" / "client.db");
    std::atomic<bool> release{false};
    // Sends 16 bytes every 100 ms: enough to keep the connection alive, far too little to finish
    // while the test is looking.
    const auto trickle = [](std::string body) {
        HttpResponse response = HttpResponse::Text(200, std::move(body));
        response.pieceSize = 16;
        response.pieceDelay = 100ms;
        return response;
    };
    struct Case {
        std::string name;
        std::string path;  // the request that never finishes
        // The handler gets the number of the request, since the manifest is asked for twice in a
        // run and one case lets the first request through and hangs the second.
        std::function<HttpResponse(std::size_t nth)> answer;
        std::size_t nth;  // it is the nth request for `path`
        download::RunStatus phase;
    };
    const std::vector<Case> cases = {
        {"manifest trickling", "/patch/client.db", [&](std::size_t) { return trickle(manifest); },
         1, download::RunStatus::checking},
        {"manifest asked again, no answer", "/patch/client.db",
         [&](std::size_t nth) {
             // From the second request on the server doesn't even send headers. The run then waits
             // for an answer, not for more of a body, and a cancel has to reach that wait too.
             if (nth >= 2) {
                 WaitFor([&] { return release.load(); });
             }
             return HttpResponse::Text(200, manifest);
         },
         2, download::RunStatus::manifestRead},
        {"a file trickling", "/patch/big.bin.gzip",
         [&](std::size_t) { return trickle(ReadFile(site_ / "patch" / "big.bin.gzip")); }, 1,
         download::RunStatus::downloading},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        release = false;
        std::atomic<std::size_t> asked{0};
        server_.Route(c.path, [&](const HttpRequest&) { return c.answer(++asked); });
        const fs::path folder = scratch_.path() / ("cancel" + std::to_string(i));
        const std::int64_t id = Register(folder);

        std::vector<std::string> events;
        std::thread run([&] { events = Run(id); });
        // The request that hangs has arrived at the server. The short sleep after it lets the run
        // settle into its waiting before the phase is checked and the stop is sent.
        ASSERT_TRUE(WaitFor([&] { return asked.load() >= c.nth; }));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(download::ReadStatus(), c.phase);
        const auto cancelled = std::chrono::steady_clock::now();
        download::Stop("");
        run.join();
        // Far below the time any of these transfers would need on its own, and room enough for a
        // slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), kStopped);
        EXPECT_EQ(StoredHash(id), "");
        // Frees a handler that still waits for the flag, so that it doesn't hold its server thread
        // for the rest of the test.
        release = true;

        // The next run is admitted, and goes through.
        server_.Route(c.path, [&](const HttpRequest&) {
            // The slow route is replaced by one that serves the published file. The leading slash
            // is cut off the path, because joining an absolute path would drop the site folder in
            // front of it.
            HttpResponse response;
            response.file = site_ / Path(c.path.substr(1));
            return response;
        });
        Outbox outbox;
        EXPECT_EQ(Run(id).back(), kSuccess);
        EXPECT_TRUE(outbox.Errors().empty());
    }
}

// Without a cancel, a server that sends too little ends the run by the stall
// rule, and one that cuts every answer and serves other bytes ends it after
// a bounded number of bytes.
TEST_F(UpdateTest, ServersThatNeverFinishStillEndTheRun) {
    fetch::Options quick = QuickFetch();
    // With one second as the stall limit, three attempts and short waits between them, the failing
    // manifest takes a few seconds. The bound of 20 seconds leaves room for a busy machine.
    quick.http.stallTimeout = 1s;
    download::SetTransferOptions(quick);
    const std::string content = GameLikeBytes(3 << 20, 11);
    Publish({{"big.bin", content}});
    const std::string manifest = ReadFile(site_ / "patch" / "client.db");
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "big.bin", "old");
    const std::int64_t id = Register(folder);

    // 160 bytes a second: never nothing, always too little.
    server_.Route("/patch/client.db", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, manifest);
        response.pieceSize = 16;
        response.pieceDelay = 100ms;
        return response;
    });
    Outbox outbox;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run(id).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_THAT(outbox.Errors(), ElementsAre("Не удалось получить список файлов"));
    // Three requests: each attempt was ended by the stall rule although bytes kept coming, and the
    // attempts were then used up.
    EXPECT_EQ(server_.RequestCount("/patch/client.db"), 3u);

    // Every answer cut after 1.2 MiB, and the whole file unpacks to other bytes.
    server_.Route("/patch/client.db",
                  [&](const HttpRequest&) { return HttpResponse::Text(200, manifest); });
    // A valid gzip stream of the right unpacked size with other content. Cuts and resumption all
    // work, and only the finished file proves to be wrong.
    const std::string other = Gzip(GameLikeBytes(content.size(), 12));
    server_.Route("/patch/big.bin.gzip", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, other);
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"other\"";
        // Each answer brings enough to count as progress, so the cuts alone don't use up attempts.
        // What ends the run is the hash of the finished file, which fails for each attempt that
        // completes.
        response.cutAfter = 1200 * 1024;
        return response;
    });
    const std::vector<std::string> events = Run(id);
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events, testing::Contains("Файл повреждён при загрузке: big.bin.gzip"));
    EXPECT_EQ(events.back(), kWithErrors + "1");
    // The bound is a multiple of the largest size allowed for the row, so a server can't make the
    // update fetch without end.
    EXPECT_LE(server_.BytesServed("/patch/big.bin.gzip"),
              4 * patchset::SizeLimit(static_cast<std::int64_t>(content.size())));
    EXPECT_EQ(ReadFile(folder / "big.bin"), "old");
    const std::size_t entries = EntryCount(folder);
    EXPECT_EQ(entries, 1u) << "no partial or compressed file is left behind";
}

// A file another program holds can't be replaced: it fails for this run
// after one fetch, with its own event where the system says so, and the old
// copy stays whole.
TEST_F(UpdateTest, AFileHeldByAnotherProgramFailsAfterOneFetch) {
    const std::string verbatim = Content(20000, 60);
    const std::string packed = Content(80000, 61);
    Publish({{"held.txt", verbatim}, {"held.bin", packed}, {"free.txt", "free"}});
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "held.txt", "old text");
    WriteFile(folder / "held.bin", "old bin");
    const std::int64_t id = Register(folder);
    // The files are held until the end of the test, across the whole run, so every try to replace
    // them meets the hold.
    const testing_support::HeldFile heldText(folder / "held.txt");
    const testing_support::HeldFile heldBin(folder / "held.bin");
    if (!heldText.held() || !heldBin.held()) {
        GTEST_SKIP() << "files can't be held here";
    }
    // Only where the hold is that of another program can the system name it as the cause.
    // Elsewhere the expected events are the general ones, which differ between writing a verbatim
    // file and unpacking a compressed one.
    const bool byProgram = testing_support::HeldFile::byAnotherProgram();

    const std::vector<std::string> events = Run(id);
    EXPECT_THAT(events, testing::Contains(byProgram ? "Файл занят другой программой: held.txt"
                                                    : "Не удалось записать held.txt"));
    EXPECT_THAT(events, testing::Contains(byProgram ? "Файл занят другой программой: held.bin.gzip"
                                                    : "Не удалось распаковать held.bin.gzip"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kWithErrors + "2");
    // A single fetch each: the bytes were right, and fetching them again would not free the file.
    // Compare the three requests made for damaged content.
    EXPECT_EQ(server_.RequestCount("/patch/held.txt"), 1u);
    EXPECT_EQ(server_.RequestCount("/patch/held.bin.gzip"), 1u);
    EXPECT_EQ(StoredHash(id), "");
    EXPECT_EQ(ReadFile(folder / "held.txt"), "old text");
    EXPECT_EQ(ReadFile(folder / "held.bin"), "old bin");
    EXPECT_EQ(ReadFile(folder / "free.txt"), "free");
    const std::size_t entries = EntryCount(folder);
    EXPECT_EQ(entries, 3u) << "no partial, compressed or temporary file is left behind";
}

TEST_F(UpdateTest, ArchiveEntryWithOtherBytesIsDeletedAndTheFileFetched) {
    SetArchive(true);
    const std::string content = Content(70000, 50);
    Publish({{"one.dat", content}});
    const fs::path archive = data_.dataFolder() / "archive";
    const fs::path entry = archive / (HashOf(content) + "_one.dat.gzip");
    // A whole gzip stream, of other bytes: only the hash tells.
    WriteFile(entry, Gzip(Content(70000, 51)));
    const fs::path folder = scratch_.path() / "client";
    EXPECT_THAT(Run(Register(folder)),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
    EXPECT_TRUE(ReadFile(folder / "one.dat") == content);
    // The entry was found by its name, unpacked and refused by its hash; then the file was fetched
    // once, and the archive got the published copy in place of the wrong one.
    EXPECT_EQ(server_.RequestCount("/patch/one.dat.gzip"), 1u);
    EXPECT_EQ(ReadFile(entry), ReadFile(site_ / "patch" / "one.dat.gzip"));
}

TEST_F(UpdateTest, NamesWithUrlCharactersAreFetchedByTheirOwnNames) {
    std::map<std::string, std::string> client = {
        {"odd #name 100%.dat", "odd"},      {"sp ace/f.txt", "space"},
        {"plus+sign.txt", "plus"},          {"Кириллица/файл.txt", "кириллица"},
        {"big #1.dat", Content(60000, 60)},
    };
#ifndef _WIN32
    // A question mark can't be part of a file name on Windows, so this file exists only in the
    // other builds, and the count in the event is taken from the map.
    client["q?x=1.txt"] = "query";  // no name Windows can hold
#endif
    Publish(client);
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    EXPECT_THAT(
        Run(id),
        ElementsAre(kBegin, kCounting,
                    "Необходимо обновить " + std::to_string(client.size()) + " файлов", kSuccess));
    for (const auto& [name, content] : client) {
        EXPECT_TRUE(ReadFile(folder / Path(name)) == content) << name;
    }
    // The targets as they came over the wire, before the server decoded them. A file that arrives
    // under its right name would not show by itself that the request was encoded.
    const std::vector<std::string> targets = server_.Targets();
    for (const std::string expected :
         {"/patch/odd%20%23name%20100%25.dat", "/patch/sp%20ace/f.txt", "/patch/plus%2Bsign.txt",
          "/patch/%D0%9A%D0%B8%D1%80%D0%B8%D0%BB%D0%BB%D0%B8%D1%86%D0%B0/"
          "%D1%84%D0%B0%D0%B9%D0%BB.txt",
          "/patch/big%20%231.dat.gzip"}) {
        EXPECT_THAT(targets, testing::Contains(expected));
    }
}

// A page that starts the next run as soon as it hears the end of the last one
// is never refused.
TEST_F(UpdateTest, ANewRunAskedForOnTheLastOnesFinalEventIsAdmitted) {
    Publish({{"a.txt", "a"}});
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / "a.txt", "a");
    const std::int64_t id = Register(folder);
    // A page that, the very moment the final event reaches it, asks for a
    // new run's admission.
    struct EagerPage : sockets::Connection {
        bool Enqueue(std::shared_ptr<const std::string> frame) override {
            // Frames other than the final event pass through. The text is searched in the raw
            // frame, so the match relies on Cyrillic letters being sent as UTF-8 and not as
            // escapes.
            if (frame->find(R"("command":"event")") == std::string::npos ||
                frame->find(kAllInPlace) == std::string::npos) {
                return true;
            }
            // Asked for on the very path that delivers the event. An admission still held by the
            // old run at this moment would show as a refusal, which is the error the test looks
            // for.
            const bool admitted = download::BeginRun();
            if (admitted) {
                download::EndRun();
            }
            std::lock_guard<std::mutex> hold(lock);
            // Counted only after the page's own admission was given back. The test waits for this
            // count before its next Start, so that run can't be turned away by the page itself.
            ++finals;
            refused += admitted ? 0 : 1;
            return true;
        }
        void Close() override {}
        std::mutex lock;
        std::size_t finals = 0, refused = 0;  // guarded by lock
    };
    const auto page = std::make_shared<EagerPage>();
    sockets::Connections().Add(page);
    // Twenty rounds, since a wrong order between the last event and the end of the admission would
    // show only now and then.
    for (std::size_t i = 1; i <= 20; ++i) {
        download::Start(Request(id));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> hold(page->lock);
            return page->finals == i;
        }));
    }
    // Taken off the list before the result is read, so no further frame reaches the page while the
    // test holds its lock.
    sockets::Connections().Remove(page.get());
    std::lock_guard<std::mutex> hold(page->lock);
    EXPECT_EQ(page->refused, 0u);
}

// Signed patch sets: the fixture patch set that tests/signing signed with
// minisign when the tests were built, served by the local server with the
// manifest and signature each case names; the update trusts the fixture key
// "patchset" (no build of the launcher holds it).
class SignedUpdateTest : public UpdateTest {
  protected:
    static fs::path Fixture(std::string_view name) {
        return testing_support::SigningFixture("patchset/" + std::string(name));
    }

    // Serves the patch set under /<folder>/ with `manifest` as client.db and
    // `signature` as client.db.minisig (none: no signature); the manifest
    // address.
    std::string Serve(const std::string& folder,
                      std::optional<std::string> signature = "valid.minisig",
                      const std::string& manifest = "site/client.db") {
        // Copies the signed site, then puts the wanted manifest and signature over it. Calling it
        // again for the same folder changes what that address serves, which is how tests go back
        // to an older signature.
        const fs::path target = site_ / folder;
        fs::create_directories(target);
        fs::copy(Fixture("site"), target,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy_file(Fixture(manifest), target / "client.db",
                      fs::copy_options::overwrite_existing);
        // Removed in any case: without a signature none may be left from the copied site, and the
        // copy below does not overwrite an existing file.
        fs::remove(target / "client.db.minisig");
        if (signature) {
            fs::copy_file(Fixture(*signature), target / "client.db.minisig");
        }
        return server_.url("/" + folder + "/client.db");
    }

    // An update of folder `id` from the patch set served under /<folder>/, its
    // manifest asked for at `list` (default: /<folder>/client.db).
    std::vector<std::string> RunSigned(std::int64_t id, const std::string& folder,
                                       std::string storage = "", std::string list = "") {
        // An empty storage or list stands for the folder's own address. Tests pass one explicitly
        // to separate where the manifest comes from and where the files do.
        if (storage.empty()) {
            storage = server_.url("/" + folder);
        }
        if (list.empty()) {
            list = server_.url("/" + folder + "/client.db");
        }
        return Run(Request(id, list, storage), &keys_);
    }

    // The client folder's files, by "/"-separated name.
    static std::map<std::string, std::string> FilesIn(const fs::path& folder) {
        // A folder that does not exist gives an empty map, because the iterator reports the
        // failure through the error code. Folders themselves are not listed, so an empty subfolder
        // is not seen.
        std::map<std::string, std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
            if (entry.is_regular_file()) {
                // The generic form has "/" between the parts on each platform, so the names can be
                // compared with those of the fixture.
                found[platform::Utf8(fs::relative(entry.path(), folder).generic_u8string())] =
                    ReadFile(entry.path());
            }
        }
        return found;
    }

    // What a client folder must hold after a full update, taken from the fixture's own unpacked
    // copy and not computed from the served files.
    std::map<std::string, std::string> Published() const { return FilesIn(Fixture("client")); }

    const signature::KeySet keys_ = testing_support::SigningKeys({"patchset"});
};

// The stored sequence of a manifest address, or of a set ("set" given) signed
// by the fixture key; launcher.db is never busy here.
std::optional<std::int64_t> AppliedSequence(std::string_view list, std::string set = "") {
    // A set is counted per signing key, so the key's id is part of the lookup when a set is named.
    // A plain address is looked up without a key.
    const std::string key =
        set.empty() ? ""
                    : signature::KeyIdText(testing_support::SigningKeys({"patchset"}).at(0).id);
    const Result<std::optional<std::int64_t>> applied =
        files::AppliedSequence({std::string(list), key, std::move(set)});
    // A failed read is reported as a test failure here. The caller sees the same empty result as
    // for a sequence that was never stored.
    EXPECT_TRUE(applied) << applied.error();
    return applied ? *applied : std::nullopt;
}

const std::string kRefused(download::kSignatureRefused);
const std::string kOlder(download::kOlderPatchSet);
const std::string kExpired(download::kExpiredPatchSet);

TEST_F(SignedUpdateTest, OnlyTheManifestAsSignedByATrustedKeyChangesTheFolder) {
    // Changes one number in the manifest after it was signed. The file stays a valid database with
    // sensible rows, so nothing but the signature can give the change away.
    const auto changeOneRow = [](const fs::path& manifest) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(platform::Utf8(manifest).c_str(), &db), SQLITE_OK);
        Exec(db, "UPDATE clients SET size = size + 1 WHERE file = 'readme.txt'");
        sqlite3_close(db);
    };
    struct Case {
        std::string name;
        std::optional<std::string> signature;
        std::string manifest = "site/client.db";
        std::function<void(const fs::path&)> alter = nullptr;
    };
    // One case for each part of the check: a signature that is absent, made by an unknown key,
    // made for other bytes, without a readable sequence, not a signature at all, and a good one
    // over a manifest that lacks the SHA-256 table.
    const std::vector<Case> refused = {
        {"unsigned, with a key configured", std::nullopt},
        {"signed by another key", "other-key.minisig"},
        {"manifest changed after signing", "valid.minisig", "site/client.db", changeOneRow},
        {"a trusted comment that is no sequence", "wrong-comment.minisig"},
        {"a file that is no signature", "client/readme.txt"},
        {"signed, without the files' SHA-256", "no-digests.minisig", "no-digests.db"},
    };
    // A marker in place of the local manifest. Each refusal must leave it, which shows that an
    // unverified manifest is not even stored.
    WriteFile(download::LocalManifestPath(), "the manifest before");
    int n = 0;
    for (const Case& c : refused) {
        const std::string folder = "case" + std::to_string(++n);
        const std::string list = Serve(folder, c.signature, c.manifest);
        // After Serve has copied the files, so the change is made to the served copy and the
        // fixture stays as it was signed.
        if (c.alter) {
            c.alter(site_ / folder / "client.db");
        }
        const fs::path client = scratch_.path() / folder;
        const std::int64_t id = Register(client);
        Outbox outbox;
        // No events at all: the refusal comes before the run announces its beginning, and the page
        // gets the error message.
        EXPECT_THAT(RunSigned(id, folder), ElementsAre()) << c.name;
        EXPECT_THAT(outbox.Errors(), ElementsAre(kRefused)) << c.name;
        EXPECT_EQ(download::ReadStatus(), download::RunStatus::failed) << c.name;
        EXPECT_TRUE(FilesIn(client).empty()) << c.name;
        EXPECT_TRUE(ReadFile(download::LocalManifestPath()) == "the manifest before") << c.name;
        EXPECT_EQ(AppliedSequence(list), std::nullopt) << c.name;
        EXPECT_EQ(StoredHash(id), "") << c.name;
    }

    // The counterpart with the proper signature. It follows the refusals in the same data folder,
    // which shows that they left nothing behind that would hinder a good run.
    const std::string list = Serve("valid");
    const fs::path client = scratch_.path() / "valid";
    const std::int64_t id = Register(client);
    Outbox outbox;
    EXPECT_THAT(RunSigned(id, "valid"),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 2 файлов", kSuccess));
    EXPECT_TRUE(outbox.Errors().empty());
    EXPECT_EQ(FilesIn(client), Published());
    // The small file came from the signed manifest's pack.
    EXPECT_EQ(server_.RequestCount("/valid/packs/00000.gzip.gzip"), 1u);
    EXPECT_EQ(server_.RequestCount("/valid/readme.txt"), 0u);
    // The sequence comes from the signature's trusted comment and is stored under the manifest's
    // address once the run has gone through.
    EXPECT_EQ(AppliedSequence(list), 200);
    EXPECT_EQ(StoredHash(id), Md5Of(ReadFile(Fixture("site/client.db"))));
}

// The signature comes through the one fetch path: a busy server is asked
// again, and one that stays busy makes the manifest unavailable, never a bad
// signature.
TEST_F(SignedUpdateTest, ABusySignatureServerIsAskedAgainAndNeverCalledABadSignature) {
    // Two busy answers are within the three attempts, so the third brings the signature. With a
    // hundred the attempts run out first, and the test sees just three requests.
    for (const int busyAnswers : {2, 100}) {
        const std::string folder = "busy" + std::to_string(busyAnswers);
        Serve(folder);
        const std::string signature = ReadFile(site_ / folder / "client.db.minisig");
        std::atomic<int> asked{0};
        server_.Route("/" + folder + "/client.db.minisig", [&](const HttpRequest&) {
            return ++asked <= busyAnswers ? HttpResponse::Text(503, "busy")
                                          : HttpResponse::Text(200, signature);
        });
        const fs::path client = scratch_.path() / folder;
        const std::int64_t id = Register(client);
        Outbox outbox;
        const std::vector<std::string> events = RunSigned(id, folder);
        if (busyAnswers < 3) {
            EXPECT_EQ(asked.load(), busyAnswers + 1);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), kSuccess);
            EXPECT_TRUE(outbox.Errors().empty());
        } else {
            EXPECT_EQ(asked.load(), 3);
            EXPECT_TRUE(events.empty());
            // The error is the one for a manifest that can't be had. Calling it a bad signature
            // would tell the player of tampering when a server was only overloaded.
            EXPECT_THAT(outbox.Errors(), ElementsAre("Не удалось получить список файлов"));
        }
    }
}

TEST_F(SignedUpdateTest, AnOlderSequenceIsRefusedAndOnlyARunThatWentThroughRaisesIt) {
    const fs::path client = scratch_.path() / "client";
    const std::int64_t id = Register(client);
    const std::string list = Serve("patch");

    // Verified, but its files are not there: the run fails and records nothing.
    RunSigned(id, "patch", server_.url("/nowhere"));
    EXPECT_EQ(AppliedSequence(list), std::nullopt);
    // So an older one may still bring the folder in line.
    Serve("patch", "lower.minisig");
    // The lower signature covers the same manifest under sequence 100, so the run brings the same
    // files and only the number differs.
    EXPECT_EQ(RunSigned(id, "patch").back(), kSuccess);
    EXPECT_EQ(AppliedSequence(list), 100);
    Serve("patch");
    EXPECT_EQ(RunSigned(id, "patch").back(), kAllInPlace);
    // No file had to change, and still the number goes from 100 to 200: being in line with a newer
    // set is enough.
    EXPECT_EQ(AppliedSequence(list), 200);
    // The same sequence again is no older.
    EXPECT_EQ(RunSigned(id, "patch").back(), kAllInPlace);

    // A local change gives the refused run something to do. If the file is still changed
    // afterwards, the older set really was not applied.
    WriteFile(client / "readme.txt", "changed here");
    Serve("patch", "lower.minisig");
    Outbox outbox;
    EXPECT_THAT(RunSigned(id, "patch"), ElementsAre());
    EXPECT_THAT(outbox.Errors(), ElementsAre(kOlder));
    EXPECT_EQ(download::ReadStatus(), download::RunStatus::failed);
    EXPECT_EQ(ReadFile(client / "readme.txt"), "changed here");
    EXPECT_EQ(AppliedSequence(list), 200);

    // Sequences belong to their manifest address.
    Serve("mirror", "lower.minisig");
    EXPECT_EQ(RunSigned(id, "mirror").back(), kSuccess);
    EXPECT_EQ(FilesIn(client), Published());
}

// A trusted comment's time of expiry and its set name, on the same signed
// manifest: a passed or malformed expiry writes nothing; a named set can't
// go back whatever address serves it.
TEST_F(SignedUpdateTest, AnExpiredSetIsRefusedAndANamedSetCountsOverEveryAddress) {
    struct Case {
        std::string name, signature, error;  // no error: the run goes through
    };
    const std::vector<Case> cases = {
        {"expired in 1970", "expired.minisig", kExpired},
        {"expires in 2100", "expires-later.minisig", ""},
        {"expiry that is no number", "expires-malformed.minisig", kRefused},
        {"a name given twice", "sequence-twice.minisig", kRefused},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Written anew for each case, because the case that succeeds replaces it with the real
        // manifest.
        WriteFile(download::LocalManifestPath(), "the manifest before");
        const std::string folder = "expiry" + std::to_string(++n);
        const std::string list = Serve(folder, c.signature);
        const fs::path client = scratch_.path() / folder;
        const std::int64_t id = Register(client);
        Outbox outbox;
        const std::vector<std::string> events = RunSigned(id, folder);
        if (c.error.empty()) {
            EXPECT_EQ(events.back(), kSuccess) << c.name;
            EXPECT_EQ(FilesIn(client), Published()) << c.name;
            EXPECT_EQ(AppliedSequence(list), 300) << c.name;
            continue;
        }
        EXPECT_THAT(events, ElementsAre()) << c.name;
        EXPECT_THAT(outbox.Errors(), ElementsAre(c.error)) << c.name;
        EXPECT_EQ(download::ReadStatus(), download::RunStatus::failed) << c.name;
        EXPECT_TRUE(FilesIn(client).empty()) << c.name;
        EXPECT_TRUE(ReadFile(download::LocalManifestPath()) == "the manifest before") << c.name;
        // A refused signature must not raise the number either, or a bad set could block the good
        // ones that follow it.
        EXPECT_EQ(AppliedSequence(list), std::nullopt) << c.name;
        EXPECT_EQ(StoredHash(id), "") << c.name;
    }

    const fs::path client = scratch_.path() / "client";
    const std::int64_t id = Register(client);
    const std::string list = Serve("main", "set-200.minisig");
    EXPECT_EQ(RunSigned(id, "main").back(), kSuccess);
    // A named set is stored twice, under its name and under the address it came from. The checks
    // below and in the next test rest on the two counts being kept side by side.
    EXPECT_EQ(AppliedSequence(list, "kelvarn-main"), 200);
    EXPECT_EQ(AppliedSequence(list), 200);
    // The older set of the same name, from another path, or under the same
    // address with a query added (its signature then at "client.db?x.minisig"):
    // refused, the folder left as it is.
    WriteFile(client / "readme.txt", "changed here");
    Serve("mirror", "set-100.minisig");
    const std::string older = testing_support::SigningFixtureText("patchset/set-100.minisig");
    const fs::path manifest = site_ / "mirror" / "client.db";
    // The route answers for the path whatever query follows. Manifest and signature then arrive at
    // the same handler, which tells them apart by the end of the full target. The captured values
    // are copies, as the route lives on after this block.
    server_.Route("/main/client.db", [older, manifest](const testing_support::HttpRequest& r) {
        testing_support::HttpResponse answer = testing_support::HttpResponse::Text(200, older);
        if (!r.target.ends_with(".minisig")) {
            answer.body.clear();
            answer.file = manifest;
        }
        return answer;
    });
    // A new path and a known path with a query both look like addresses without a history. The
    // name of the set, which is signed, is what finds the stored 200 and refuses the 100.
    for (const std::string& address :
         {server_.url("/mirror/client.db"), server_.url("/main/client.db?x")}) {
        Outbox outbox;
        EXPECT_THAT(RunSigned(id, "mirror", "", address), ElementsAre()) << address;
        EXPECT_THAT(outbox.Errors(), ElementsAre(kOlder)) << address;
    }
    EXPECT_EQ(ReadFile(client / "readme.txt"), "changed here");
    EXPECT_EQ(AppliedSequence(list, "kelvarn-main"), 200);
    // The same number again is no older (a lagging mirror, a repeated run).
    Serve("mirror", "set-200.minisig");
    // The number equals the stored one, so the run is allowed, and it repairs the file changed
    // above.
    EXPECT_EQ(RunSigned(id, "mirror").back(), kSuccess);
    EXPECT_EQ(FilesIn(client), Published());
    // A set of another name starts its own count.
    Serve("other", "other-set-100.minisig");
    EXPECT_EQ(RunSigned(id, "other").back(), kAllInPlace);
    // The count of a set belongs to its name and key. It is found here although the address given
    // is the one of the other set.
    EXPECT_EQ(AppliedSequence(list, "kelvarn-test"), 100);
}

// A manifest address never goes back, whatever set its signatures name: a
// hostile server or a man in the middle can replay an older signature that
// names no set, or one of another set of the same key, at an address whose
// last run counted under a set, and the reverse.
TEST_F(SignedUpdateTest, NoSetNameTakesAnAddressBelowWhatWasAppliedFromIt) {
    struct Step {
        std::string folder, signature;
        bool applied;
    };
    // Both directions in turn: first a set after an unnamed sequence at one address, then an
    // unnamed sequence and another set after a named one at the second. In each the lower number
    // is refused on account of the address, although the name by itself has no higher number
    // stored.
    const Step steps[] = {
        {"plain", "valid.minisig", true},           // sequence 200, no set
        {"plain", "set-100.minisig", false},        // a set's first number, below the address's
        {"named", "set-200.minisig", true},         // kelvarn-main 200
        {"named", "lower.minisig", false},          // 100, no set
        {"named", "other-set-100.minisig", false},  // another set's first number
        {"named", "set-200.minisig", true},         // the same number again
    };
    std::map<std::string, std::int64_t> ids;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.folder + " " + step.signature);
        const fs::path client = scratch_.path() / step.folder;
        // Each folder is registered once and keeps its id over the steps, so the steps at one
        // address act on the same client.
        if (!ids.contains(step.folder)) {
            ids[step.folder] = Register(client);
        }
        // Spoiled before every step. An applied step must repair the file and so ends in success,
        // and a refused one must leave it as it is.
        WriteFile(client / "readme.txt", "changed here");
        Serve(step.folder, step.signature);
        Outbox outbox;
        const std::vector<std::string> events = RunSigned(ids[step.folder], step.folder);
        if (step.applied) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), kSuccess);
            EXPECT_EQ(FilesIn(client), Published());
        } else {
            EXPECT_THAT(events, ElementsAre());
            EXPECT_THAT(outbox.Errors(), ElementsAre(kOlder));
            EXPECT_EQ(ReadFile(client / "readme.txt"), "changed here");
        }
    }
    EXPECT_EQ(AppliedSequence(server_.url("/plain/client.db")), 200);
    EXPECT_EQ(AppliedSequence(server_.url("/named/client.db")), 200);
    EXPECT_EQ(AppliedSequence(server_.url("/named/client.db"), "kelvarn-main"), 200);
    // The refused set left no number under its own name, so it could still be applied from an
    // address where it is not a step back.
    EXPECT_EQ(AppliedSequence(server_.url("/named/client.db"), "kelvarn-test"), std::nullopt);
}

TEST_F(SignedUpdateTest, WithoutKeysASignedPatchSetIsAppliedAsAnyOther) {
    // Neither the signature nor the SHA-256 table is looked at, and the
    // manifest reader takes the table in its stride.
    Serve("patch", "other-key.minisig", "bad-digest.db");
    const fs::path client = scratch_.path() / "client";
    // An empty key set is passed on purpose, so that the result does not depend on which keys the
    // build holds.
    const signature::KeySet none;
    EXPECT_EQ(Run(Request(Register(client)), &none).back(), kSuccess);
    EXPECT_EQ(FilesIn(client), Published());
    // The signature is there to be had but is not even requested when no key is trusted.
    EXPECT_EQ(server_.RequestCount("/patch/client.db.minisig"), 0u);
}

TEST_F(SignedUpdateTest, AFileWhoseSha256IsNotTheSignedOneIsNotPutInPlace) {
    // bad-digest.db: every row's file hash matches its published file, every
    // SHA-256 was changed before the manifest was signed.
    SetArchive(true);
    Serve("good");
    // A good run first, which puts the compressed file into the archive. It is a valid entry by
    // the file hash, so the run with the altered SHA-256 values will find it and has to refuse it
    // by the second check.
    const fs::path first = scratch_.path() / "first";
    EXPECT_EQ(RunSigned(Register(first), "good").back(), kSuccess);
    ASSERT_EQ(FilesIn(data_.dataFolder() / "archive").size(), 1u);

    // From the archive and from the server alike, nothing lands.
    const std::string list = Serve("bad", "bad-digest.minisig", "bad-digest.db");
    const fs::path client = scratch_.path() / "client";
    const std::int64_t id = Register(client);
    const std::vector<std::string> events = RunSigned(id, "bad");
    // Six events: three from the start, one for each of the two files, and the closing one. The
    // two in the middle may come in either order.
    ASSERT_EQ(events.size(), 6u) << testing::PrintToString(events);
    EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 3),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 2 файлов"));
    EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.begin() + 5),
                testing::UnorderedElementsAre("Файл повреждён при загрузке: readme.txt",
                                              "Файл повреждён при загрузке: system/big.dat.gzip"));
    EXPECT_EQ(events.back(), "Обновление завершено с ошибками, не удалось обновить файлов: 2");
    EXPECT_TRUE(FilesIn(client).empty());
    // A corrupt download is retried like any other; the archive entry that
    // failed first is never used again. The pack's member failed its SHA-256
    // first, and the file was fetched on its own.
    EXPECT_EQ(server_.RequestCount("/bad/system/big.dat.gzip"), 3u);
    EXPECT_EQ(server_.RequestCount("/bad/packs/00000.gzip.gzip"), 1u);
    EXPECT_EQ(server_.RequestCount("/bad/readme.txt"), 3u);
    EXPECT_EQ(AppliedSequence(list), std::nullopt);
    EXPECT_EQ(StoredHash(id), "");
}

// Direct entries only, sorted, since a directory lists its files in no fixed order.
std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(platform::Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A client at an old version, updated to a new one that the real generator
// published in pieces.
std::string DeadAddress(std::string_view path);

class DeltaUpdateTest : public UpdateTest {
  protected:
    static constexpr const char* kBig = "data/big.pak";

    // Publishes `files` (name -> content) with the generator.
    void PublishPieces(const std::map<std::string, std::string>& files) {
        // The source folder is emptied first. The generator publishes what it finds there, so
        // files of an earlier call would otherwise stay part of the set.
        const fs::path source = scratch_.path() / "new";
        fs::remove_all(source);
        for (const auto& [name, content] : files) {
            WriteFile(source / Path(name), content);
        }
        generation::Job job;
        job.clientFolder = source;
        job.saveFolder = site_ / "patch";
        job.workers = 3;
        // The real generator writes the manifest with its tables of pieces and packs, which the
        // hand-made manifests of the other tests lack.
        const generation::Outcome outcome = generation::Generate(job);
        ASSERT_TRUE(outcome.manifest.ok()) << outcome.manifest.error();
        ASSERT_TRUE(outcome.failed.empty());
    }

    void DropPieceTable() {
        // Turns the manifest into one without pieces while the published files stay as they are.
        // The update then has no means to tell which parts of a file changed.
        Result<sqlite::Database> db = sqlite::Database::Open(
            site_ / "patch" / "client.db", sqlite::Database::Mode::readWriteCreate);
        ASSERT_TRUE(db && db->Execute("DROP TABLE file_pieces").ok());
    }

    // The ranges asked for the big file, as sent.
    std::vector<std::string> BigRanges() const {
        std::vector<std::string> ranges;
        const std::vector<std::string> paths = server_.Requests();
        // The server keeps one header value per request, in the same order as the paths, so both
        // lists are read with one index. A request without a range has an empty value, which marks
        // a fetch of the whole file.
        const std::vector<std::string> values = server_.HeaderValues("range");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] == "/patch/data/big.pak.gzip") {
                ranges.push_back(values[i]);
            }
        }
        return ranges;
    }

    std::uint64_t PublishedBigSize() const {
        return fs::file_size(site_ / "patch" / "data/big.pak.gzip");
    }
};

TEST_F(DeltaUpdateTest, OnlyChangedPiecesAreFetchedAndTheFileComesOutWhole) {
    const std::string old = GameLikeBytes(6 << 20, 1);
    std::string swapped = old;
    // Two separate changes, at 1 MiB and at 4 MiB, far enough apart to be fetched as two ranges
    // with unchanged pieces between them.
    for (const std::size_t at : {std::size_t{1} << 20, std::size_t{4} << 20}) {
        const std::string asset = GameLikeBytes(64 << 10, at);
        std::copy(asset.begin(), asset.end(), swapped.begin() + static_cast<long>(at));
    }
    struct Case {
        const char* name;
        std::string updated;
        // The bound is a share of the compressed size. It is loose, since whole pieces around a
        // change are fetched, but it clearly excludes a fetch of the whole file.
        double mostOfPublished;  // bytes served for the big file over its published size
        std::size_t ranges;
    };
    // The three kinds of change differ in how the unchanged parts move. Replaced assets leave
    // everything in place; the insertion shifts all bytes behind it by 4096, so pieces must be
    // found by content and not by offset; an appended part leaves the old file as a beginning.
    const std::vector<Case> cases = {
        {"two assets swapped", swapped, 0.4, 2},
        {"4 KiB inserted near the start",
         old.substr(0, 200000) + GameLikeBytes(4096, 9) + old.substr(200000), 0.3, 1},
        {"1 MiB appended", old + GameLikeBytes(1 << 20, 5), 0.4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = scratch_.path() / "client";
        fs::remove_all(folder);
        WriteFile(folder / Path(kBig), old);
        WriteFile(folder / "same.txt", "unchanged");
        const std::int64_t id = Register(folder);
        PublishPieces({{kBig, c.updated}, {"same.txt", "unchanged"}});
        SetArchive(true);
        // The server's counts run over all three cases, so each case works with differences from
        // here.
        const std::uint64_t servedBefore = server_.BytesServed("/patch/data/big.pak.gzip");
        const std::size_t connectionsBefore = server_.ConnectionCount();
        const std::size_t rangesBefore = BigRanges().size();

        EXPECT_THAT(Run(id),
                    ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
        EXPECT_TRUE(ReadFile(folder / Path(kBig)) == c.updated);
        const std::uint64_t served = server_.BytesServed("/patch/data/big.pak.gzip") - servedBefore;
        EXPECT_GT(served, 0u);
        EXPECT_LT(static_cast<double>(served), c.mostOfPublished * PublishedBigSize());
        // One connection for the manifest, one for all the ranges of the file.
        EXPECT_LE(server_.ConnectionCount() - connectionsBefore, 2u);
        EXPECT_EQ(BigRanges().size() - rangesBefore, c.ranges);
        // Closed single ranges only; nothing of it in the archive, nothing left beside it.
        for (const std::string& range : BigRanges()) {
            // "bytes=" has six characters, so a dash behind index 6 means that a start is given,
            // and something behind the dash that an end is. Allowing only digits and dashes rules
            // out a comma, hence several ranges in one request.
            const std::size_t dash = range.find('-');
            EXPECT_TRUE(range.starts_with("bytes=") && dash > 6 && dash + 1 < range.size() &&
                        range.find_first_not_of("0123456789-", 6) == std::string::npos &&
                        range.find('-', dash + 1) == std::string::npos)
                << range;
        }
        // The archive is switched on, yet a file put together from pieces has no complete
        // compressed copy that could be kept there.
        EXPECT_TRUE(fs::is_empty(data_.dataFolder() / "archive") ||
                    !fs::exists(data_.dataFolder() / "archive"));
        EXPECT_THAT(NamesIn(folder / "data"), ElementsAre("big.pak"));
        EXPECT_EQ(StoredHash(id), PublishedManifestMd5());
        // A second run finds everything in place.
        EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, kAllInPlace));
        SetArchive(false);
    }
}

// A new file made from the old copy that can't take its place: the whole
// file would fail the same way, so it is not fetched.
TEST_F(DeltaUpdateTest, AHeldOldCopyIsNotFetchedAgainWhole) {
    const std::string old = GameLikeBytes(6 << 20, 1);
    std::string updated = old;
    const std::string asset = GameLikeBytes(64 << 10, 77);
    // Overwrites 64 KiB at 2 MiB, so a delta of a single small place exists and will be tried
    // first.
    std::copy(asset.begin(), asset.end(), updated.begin() + (2 << 20));
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / Path(kBig), old);
    const std::int64_t id = Register(folder);
    PublishPieces({{kBig, updated}});
    // Held after the new set was published and before the run, so the pieces can still be read
    // from the old copy but the result can't replace it.
    const testing_support::HeldFile held(folder / Path(kBig));
    if (!held.held()) {
        GTEST_SKIP() << "files can't be held here";
    }

    const std::vector<std::string> events = Run(id);
    const std::string name = std::string(kBig) + ".gzip";
    EXPECT_THAT(events, testing::Contains(testing_support::HeldFile::byAnotherProgram()
                                              ? "Файл занят другой программой: " + name
                                              : "Не удалось записать " + name));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kWithErrors + "1");
    const std::vector<std::string> ranges = BigRanges();
    EXPECT_FALSE(ranges.empty());
    // Ranges were asked for and no request went without one. The failure to put the file in place
    // was thus not taken for a failure of the delta.
    EXPECT_THAT(ranges, testing::Not(testing::Contains(""))) << "no whole fetch";
    EXPECT_TRUE(ReadFile(folder / Path(kBig)) == old);
    EXPECT_THAT(NamesIn(folder / "data"), ElementsAre("big.pak"));
}

TEST_F(DeltaUpdateTest, WithoutAUsableDeltaTheWholeFileIsFetched) {
    const std::string old = GameLikeBytes(3 << 20, 2);
    std::string updated = old;
    // A changed asset: the pieces around bytes 1 MiB to 1 MiB + 100,000 are fetched.
    const std::string asset = GameLikeBytes(100000, 77);
    std::copy(asset.begin(), asset.end(), updated.begin() + (1 << 20));
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string oldCopy;
    };
    const std::vector<Case> cases = {
        {"no piece table", [this] { DropPieceTable(); }, old},
        {"a piece whose hash is not its member's",
         [this] {
             // Finds the piece that covers the byte at 1 MiB + 50000, in the middle of the changed
             // asset, and gives it a hash that its bytes can't have. The piece has to be fetched,
             // as the old copy lacks it, and then fails its check.
             Result<sqlite::Database> db = sqlite::Database::Open(
                 site_ / "patch" / "client.db", sqlite::Database::Mode::readWriteCreate);
             ASSERT_TRUE(db && db->Execute("UPDATE file_pieces SET hash = ? WHERE offset <= ? AND "
                                           "offset + length > ?",
                                           std::string(32, 'f'), std::int64_t{(1 << 20) + 50000},
                                           std::int64_t{(1 << 20) + 50000})
                                   .ok());
         },
         old},
        {"an old copy with nothing in common", [] {}, GameLikeBytes(3 << 20, 3)},
        // Last: its route stays.
        {"a server that ignores ranges",
         [this] {
             // Without ranges in the answer the whole file comes back where a part was asked for.
             // The update has to notice this and not place the bytes as if they were the part.
             server_.Route("/patch/data/big.pak.gzip", [this](const HttpRequest&) {
                 HttpResponse whole;
                 whole.file = site_ / "patch" / "data/big.pak.gzip";
                 return whole;
             });
         },
         old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = scratch_.path() / "client";
        fs::remove_all(folder);
        WriteFile(folder / Path(kBig), c.oldCopy);
        const std::int64_t id = Register(folder);
        PublishPieces({{kBig, updated}});
        // After publishing, since the spoiling changes the manifest or the route that was just set
        // up.
        c.spoil();
        EXPECT_THAT(Run(id),
                    ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
        EXPECT_TRUE(ReadFile(folder / Path(kBig)) == updated);
        // The last request for it asked for the whole file.
        ASSERT_FALSE(BigRanges().empty());
        // An empty value is a request without a range. What happened before it may differ from
        // case to case; what counts is that the last resort was the whole file.
        EXPECT_EQ(BigRanges().back(), "");
        EXPECT_THAT(NamesIn(folder / "data"), ElementsAre("big.pak"));
    }
}

TEST_F(DeltaUpdateTest, ChangedPiecesComeFromAMirrorAsFromTheStorage) {
    const std::string old = GameLikeBytes(3 << 20, 2);
    std::string updated = old;
    const std::string asset = GameLikeBytes(100000, 77);
    std::copy(asset.begin(), asset.end(), updated.begin() + (1 << 20));
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / Path(kBig), old);
    const std::int64_t id = Register(folder);
    PublishPieces({{kBig, updated}});
    // The copy is made before the mirror is listed. That is enough, because the manifest is read
    // from the first server and the mirror only has to serve files.
    const fs::path copy = scratch_.path() / "mirror";
    fs::copy(site_ / "patch", copy, fs::copy_options::recursive);
    HttpServer mirror(copy);
    ASSERT_TRUE(patchset::WriteMirrors(site_ / "patch" / "client.db", {{mirror.url("/"), 1}}).ok());

    // The storage answers nothing: the pieces come from the mirror, by range.
    EXPECT_THAT(Run(Request(id, "", DeadAddress("/patch"))),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
    EXPECT_TRUE(ReadFile(folder / Path(kBig)) == updated);
    const std::uint64_t served = mirror.BytesServed("/data/big.pak.gzip");
    EXPECT_GT(served, 0u);
    // Less than half of the published size shows that the mirror was asked for pieces too, and not
    // for the whole file as a way out.
    EXPECT_LT(served, PublishedBigSize() / 2);
    EXPECT_THAT(mirror.HeaderValues("range"), testing::Contains(testing::StartsWith("bytes=")));
}

TEST_F(DeltaUpdateTest, ARangeCutShortGoesOnFromWhereItStopped) {
    const std::string old = GameLikeBytes(4 << 20, 4);
    const std::string updated = old + GameLikeBytes(1 << 20, 8);
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / Path(kBig), old);
    const std::int64_t id = Register(folder);
    PublishPieces({{kBig, updated}});
    std::atomic<int> answered{0};
    server_.Route("/patch/data/big.pak.gzip", [this, &answered](const HttpRequest&) {
        HttpResponse response;
        response.file = site_ / "patch" / "data/big.pak.gzip";
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"v1\"";
        // Only the first answer is cut, after 100000 bytes of the range.
        if (answered++ == 0) {
            response.cutAfter = 100000;
        }
        return response;
    });
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
    EXPECT_TRUE(ReadFile(folder / Path(kBig)) == updated);
    // The second request goes on 100,000 bytes into the range, under the first one's validator.
    const std::vector<std::string> ranges = BigRanges();
    ASSERT_EQ(ranges.size(), 2u);
    // Takes the number between "bytes=" and the dash. For "bytes=5000-9000" this is 5000, and the
    // second request then has to read "bytes=105000-9000" in form: the start moved on by 100000,
    // the end unchanged.
    const auto first = ranges[0].substr(6, ranges[0].find('-') - 6);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(std::stoull(first) + 100000) +
                             ranges[0].substr(ranges[0].find('-')));
    const std::vector<std::string> validators = server_.HeaderValues("if-range");
    // If-Range makes the server send the rest only if the file is still the version the first part
    // came from. Otherwise it would answer with the whole file, and the parts could not be mixed.
    EXPECT_EQ(validators.back(), "\"v1\"");
}

TEST_F(DeltaUpdateTest, ProgressCountsTheBytesFetchedAgainstWhatThePlanNeeds) {
    const std::string old = GameLikeBytes(4 << 20, 6);
    const std::string updated = GameLikeBytes(300000, 60) + old;
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / Path(kBig), old);
    PublishPieces({{kBig, updated}});
    // The pieces are fetched by a direct call without a run, so the test sets the run's state up
    // itself: a clean state and an entry in the list of downloads, whose id the call reports its
    // progress to.
    download::resetForRun();
    const std::string name = std::string(kBig) + ".gzip";
    const std::int64_t uid = download::addDownload(name, static_cast<std::int64_t>(updated.size()));
    // Filled by hand as the run would do it. The last member names the manifest, from which the
    // pieces of the file are read.
    const download::FileInfo file{name,
                                  server_.url("/patch/" + name),
                                  platform::Utf8(folder / Path(name)),
                                  static_cast<std::int64_t>(updated.size()),
                                  HashOf(updated),
                                  {},
                                  site_ / "patch" / "client.db"};
    ASSERT_EQ(download::FetchChangedPieces(file, uid).outcome, download::DeltaOutcome::placed);
    EXPECT_TRUE(ReadFile(folder / Path(kBig)) == updated);
    const download::StatusInfo status = download::StatusJSON();
    ASSERT_TRUE(status.Boot && status.Boot->size() == 1);
    const std::int64_t served =
        static_cast<std::int64_t>(server_.BytesServed("/patch/data/big.pak.gzip"));
    EXPECT_EQ(status.Boot->front().Size, served);
    // The entry was added with the size of the whole file as its total. Planning replaced it with
    // the bytes to fetch, so at the end loaded, total and the server's own count are the same
    // number.
    EXPECT_EQ(status.Boot->front().SizeTotal, served);
    EXPECT_LT(served, static_cast<std::int64_t>(PublishedBigSize()) / 2);
    download::releaseDownload(uid);
}

// Bytes that don't compress: a published gzip stream as large as its file.
std::string Noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // Three shifts with exclusive or, the usual xorshift step, which give the same bytes for
        // the same seed on each platform. The seed must not be zero, because zero stays zero and
        // the result would compress to almost nothing.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// An address where nothing answers any more.
std::string DeadAddress(std::string_view path) {
    // The server picks its port and ends with this function, so the address is well formed but a
    // connection to it is refused. That is quicker than an address that leaves the client waiting.
    HttpServer gone;
    return gone.url(path);
}

// "<prefix>f<number>.bin", appended piece by piece (GCC 12 warns falsely on the
// concatenation).
std::string NumberedFile(int number, std::string_view prefix = "") {
    std::string name(prefix);
    name += "f";
    name += std::to_string(number);
    name += ".bin";
    return name;
}

// The patch set published on the storage server (`server_`) and copied for
// mirrors, each a real server of its own, listed in the manifest's table.
class MirrorUpdateTest : public UpdateTest {
  protected:
    // `count` files of `size` bytes, published.
    std::map<std::string, std::string> PublishFiles(int count, std::size_t size) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; ++i) {
            // Numbers from 100 on keep the names at three digits, so that their order as text is
            // the order of their numbers. The tests rely on it when they name the files that are
            // asked for first.
            files[NumberedFile(100 + i)] = Noise(size, 651 + i);
        }
        Publish(files);
        return files;
    }
    // A copy of the published files, for a mirror to serve.
    fs::path CopyOfPatch(const std::string& name) {
        // The mirror gets files of its own, so a case can remove or change them there without
        // touching the storage. An earlier copy under the same name is removed first.
        const fs::path copy = scratch_.path() / name;
        fs::remove_all(copy);
        fs::copy(site_ / "patch", copy, fs::copy_options::recursive);
        return copy;
    }
    void ListMirrors(const std::vector<patchset::Mirror>& mirrors) {
        ASSERT_TRUE(patchset::WriteMirrors(site_ / "patch" / "client.db", mirrors).ok());
    }
    // Requests for published files (not for the manifest).
    static std::size_t FileRequests(const HttpServer& server) {
        // The manifest is left out, as it is read from its own address and would blur the counts
        // of how the files were shared out.
        const std::vector<std::string> paths = server.Requests();
        return static_cast<std::size_t>(std::count_if(
            paths.begin(), paths.end(), [](auto& path) { return !path.ends_with("client.db"); }));
    }
    static std::set<std::string> FilesAsked(const HttpServer& server) {
        // Counts each file once however often it was asked for, where FileRequests counts every
        // request.
        std::set<std::string> asked;
        for (const std::string& path : server.Requests()) {
            if (!path.ends_with("client.db")) {
                asked.insert(path);
            }
        }
        return asked;
    }
    static bool InPlace(const fs::path& folder, const std::map<std::string, std::string>& files) {
        return std::all_of(files.begin(), files.end(), [&](const auto& file) {
            return ReadFile(folder / Path(file.first)) == file.second;
        });
    }
    // Answers every published file of `root` itself, slowly: `delay` after
    // every `piece` bytes, ranges honoured under the ETag `etag`.
    static void ServeSlowly(HttpServer& server, const fs::path& root, std::string_view prefix,
                            const std::map<std::string, std::string>& files,
                            std::chrono::milliseconds delay, std::size_t piece = 4096) {
        for (const auto& [name, content] : files) {
            const fs::path file = root / Path(name);
            // The handler copies what it needs, so the route stays valid after this function and
            // the loop variables are gone.
            server.Route(std::string(prefix) + name, [=](const HttpRequest&) {
                HttpResponse response;
                response.file = file;
                response.ranges = HttpResponse::Ranges::honour;
                response.etag = "\"v1\"";
                response.pieceSize = piece;
                response.pieceDelay = delay;
                return response;
            });
        }
    }
};

TEST_F(MirrorUpdateTest, AFailingHostLeavesItsFilesToTheOthers) {
    const std::map<std::string, std::string> files = PublishFiles(12, 3000);
    // A storage slower than the mirror: a mirror still in use takes files.
    ServeSlowly(server_, site_ / "patch", "/patch/", files, 5ms, 1000);
    struct Case {
        std::string name;
        // At most one of the two flags is set in a case. The bounds further down say how many
        // different files the mirror may and must have been asked for.
        bool storageDead = false;
        bool mirrorDead = false;
        // Makes the mirror's copy fail as the case says.
        std::function<void(HttpServer& mirror, const fs::path& copy)> spoil = nullptr;
        std::size_t mostFilesAtMirror = 12;
        std::size_t leastFilesAtMirror = 0;
    };
    const std::vector<Case> cases = {
        {"the storage does not answer", true, false, nullptr, 12, 12},
        {"the mirror does not answer", false, true},
        // The first five files are in flight at once, at least two at the mirror.
        {"files missing at the mirror", false, false,
         [](HttpServer&, const fs::path& copy) {
             // These six names come first in the manifest's order. The first five transfers
             // therefore all concern files that the mirror lacks, and it is sure to meet some of
             // them.
             for (int i = 100; i <= 105; ++i) {
                 fs::remove(copy / NumberedFile(i));
             }
         },
         12, 3},
        {"the mirror serves wrong bytes for every file", false, false,
         [&](HttpServer&, const fs::path& copy) {
             for (const auto& [name, content] : files) {
                 // The size stays right, so the mirror's answers look good until the hash is
                 // compared. After two such files the host is dropped, which is why only three
                 // files may ever have been asked of it.
                 WriteFile(copy / Path(name), Noise(content.size(), 7));
             }
         },
         3},
        {"the mirror sends its files in a content encoding", false, false,
         [&](HttpServer& mirror, const fs::path& copy) {
             for (const auto& [name, content] : files) {
                 const fs::path file = copy / Path(name);
                 mirror.Route("/" + name, [file](const HttpRequest&) {
                     HttpResponse response;
                     response.file = file;
                     // The bytes served are the published ones, but the header claims that they
                     // are encoded. Whatever the update makes of the mirror, the run has to end
                     // with the right files.
                     response.headers = {{"Content-Encoding", "gzip"}};
                     return response;
                 });
             }
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = CopyOfPatch("mirror" + std::to_string(++n));
        HttpServer mirror(copy);
        if (c.spoil) {
            c.spoil(mirror, copy);
        }
        // Put into the published manifest, which is rewritten for each case. The mirror's own copy
        // of the manifest is not read.
        ListMirrors({{c.mirrorDead ? DeadAddress("/") : mirror.url("/"), 1}});
        const std::size_t storageBefore = FileRequests(server_);
        const fs::path folder = scratch_.path() / ("client" + std::to_string(n));
        const std::int64_t id = Register(folder);
        const std::string storage = c.storageDead ? DeadAddress("/patch") : "";
        EXPECT_THAT(Run(Request(id, "", storage)),
                    ElementsAre(kBegin, kCounting, "Необходимо обновить 12 файлов", kSuccess));
        EXPECT_TRUE(InPlace(folder, files));
        EXPECT_LE(FilesAsked(mirror).size(), c.mostFilesAtMirror);
        EXPECT_GE(FilesAsked(mirror).size(), c.leastFilesAtMirror);
        if (c.mostFilesAtMirror < 12) {
            // The storage served what the mirror did not.
            EXPECT_GE(FileRequests(server_) - storageBefore, 12 - c.mostFilesAtMirror);
        }
        if (c.name == "files missing at the mirror") {
            // Each asked there once, and the mirror kept its other files.
            std::size_t missingAsked = 0;
            for (int i = 100; i <= 105; ++i) {
                const std::size_t asked = mirror.RequestCount(NumberedFile(i, "/"));
                // A file that a host does not have is not asked for there again. It goes to the
                // other host, and the mirror is not set aside on its account, as the files it did
                // serve show.
                EXPECT_LE(asked, 1u) << i;
                missingAsked += asked;
            }
            EXPECT_GE(missingAsked, 2u);
            EXPECT_GE(FilesAsked(mirror).size() - missingAsked, 1u);
        }
    }
}

TEST_F(MirrorUpdateTest, FilesAreSpreadByWeight) {
    const std::map<std::string, std::string> files = PublishFiles(40, 20000);
    // Both hosts equally slow, so that the time of a transfer is theirs and
    // not the machine's: the bytes by weight, as near as the order the files
    // end in allows.
    ServeSlowly(server_, site_ / "patch", "/patch/", files, 5ms);
    struct Case {
        // The bounds are wide around the exact shares. With equal weights 20 of 40 files are due
        // to the storage, and 12 to 28 are accepted; with 1 to 3 it is 10, and 5 to 15 are
        // accepted.
        std::int64_t mirrorWeight;
        std::size_t leastAtStorage, mostAtStorage;
    } cases[] = {{1, 12, 28}, {3, 5, 15}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mirrorWeight);
        const fs::path copy = CopyOfPatch("mirror" + std::to_string(++n));
        HttpServer mirror(copy);
        ServeSlowly(mirror, copy, "/", files, 5ms);
        ListMirrors({{mirror.url("/"), c.mirrorWeight}});
        const std::size_t storageBefore = FileRequests(server_);
        const fs::path folder = scratch_.path() / ("client" + std::to_string(n));
        EXPECT_THAT(Run(Register(folder)),
                    ElementsAre(kBegin, kCounting, "Необходимо обновить 40 файлов", kSuccess));
        EXPECT_TRUE(InPlace(folder, files));
        const std::size_t atStorage = FileRequests(server_) - storageBefore;
        EXPECT_GE(atStorage, c.leastAtStorage);
        EXPECT_LE(atStorage, c.mostAtStorage);
        // Together exactly one request per file, so no file was fetched from both hosts or twice
        // from one.
        EXPECT_EQ(atStorage + FileRequests(mirror), 40u);
    }
}

TEST_F(MirrorUpdateTest, AHostThatDiesMidRunLeavesTheRestToTheOthers) {
    const std::map<std::string, std::string> files = PublishFiles(30, 20000);
    const fs::path copy = CopyOfPatch("mirror");
    // Kept in an optional so that the server can be destroyed in the middle of the run, which
    // closes its connections and its port.
    std::optional<HttpServer> mirror(std::in_place, copy);
    ServeSlowly(*mirror, copy, "/", files, 10ms);
    ServeSlowly(server_, site_ / "patch", "/patch/", files, 10ms);
    ListMirrors({{mirror->url("/"), 1}});
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::future<std::vector<std::string>> run =
        std::async(std::launch::async, [&] { return Run(id); });
    // At least four files were asked of the mirror before it goes. Some of them are then cut off
    // in transfer and the others find nobody there.
    ASSERT_TRUE(WaitFor([&] { return FileRequests(*mirror) >= 4; }));
    mirror.reset();
    EXPECT_THAT(run.get(),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 30 файлов", kSuccess));
    EXPECT_TRUE(InPlace(folder, files));
}

TEST_F(MirrorUpdateTest, AFileCutAtOneHostResumesAtTheNextOnlyForTheSameRepresentation) {
    const std::string big = Noise(3 << 20, 3);
    const std::map<std::string, std::string> files = {{"big.bin", big}};
    Publish(files);
    const fs::path published = site_ / "patch" / "big.bin.gzip";
    const std::uint64_t publishedSize = fs::file_size(published);
    // Where the storage breaks off. It counts as progress, so the file stays worth continuing, and
    // at the mirror it decides how much is still to be sent.
    constexpr std::uint64_t kCut = 600000;
    struct Case {
        std::string name;
        HttpResponse::Ranges mirrorRanges;
        std::uint64_t servedByMirror;
    };
    const std::vector<Case> cases = {
        {"the same representation", HttpResponse::Ranges::honour, publishedSize - kCut},
        {"a host that ignores ranges", HttpResponse::Ranges::ignore, publishedSize},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The storage cuts the first answer, then answers 503.
        auto asked = std::make_shared<std::atomic<int>>(0);
        server_.Route("/patch/big.bin.gzip", [=](const HttpRequest&) {
            if (++*asked > 1) {
                return HttpResponse::Text(503, "busy");
            }
            HttpResponse response;
            response.file = published;
            response.ranges = HttpResponse::Ranges::honour;
            response.etag = "\"v1\"";
            response.cutAfter = kCut;
            return response;
        });
        HttpServer mirror;
        mirror.Route("/big.bin.gzip", [&](const HttpRequest&) {
            HttpResponse response;
            response.file = published;
            // The one difference between the cases. With ranges honoured under the same ETag the
            // mirror sends only what comes after the first 600000 bytes; when it ignores them it
            // sends the whole file, and the first part is given up.
            response.ranges = c.mirrorRanges;
            response.etag = "\"v1\"";
            return response;
        });
        ListMirrors({{mirror.url("/"), 1}});
        const fs::path folder = scratch_.path() / ("client" + std::to_string(++n));
        EXPECT_THAT(Run(Register(folder)),
                    ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kSuccess));
        EXPECT_TRUE(ReadFile(folder / "big.bin") == big);
        EXPECT_EQ(mirror.BytesServed("/big.bin.gzip"), c.servedByMirror);
    }
}

TEST_F(SignedUpdateTest, TheManifestComesFromAMirrorOfTheLastAppliedSetWhenItsAddressFails) {
    Serve("set");
    const fs::path copy = scratch_.path() / "mirror";
    fs::copy(site_ / "set", copy, fs::copy_options::recursive);
    HttpServer mirror(copy);
    // Nothing is published under this address, so the manifest's own server answers that it has no
    // such file.
    const std::string list = server_.url("/gone/client.db");
    // Stored by hand as a run that went through would have left it: the mirrors of the last set
    // applied from this address.
    ASSERT_TRUE(files::StoreAppliedMirrors(list, {{mirror.url("/"), 1}}).ok());
    const fs::path client = scratch_.path() / "client";
    const std::int64_t id = Register(client);
    const std::string request = Request(id, list, server_.url("/set"));

    // An unsigned patch set comes from its own address or not at all.
    const signature::KeySet none;
    Outbox unsigned_;
    EXPECT_THAT(Run(request, &none), ElementsAre());
    EXPECT_THAT(unsigned_.Errors(), ElementsAre(std::string(download::kManifestUnavailable)));
    // Without a signature there is no proof that a mirror's manifest is the publisher's. The
    // mirror is therefore not asked at all, not even to be refused afterwards.
    EXPECT_EQ(mirror.TotalRequests(), 0u);

    // A signed one, from the mirror, under the sequence of its own address.
    Outbox signed_;
    EXPECT_THAT(Run(request, &keys_),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 2 файлов", kSuccess));
    EXPECT_TRUE(signed_.Errors().empty());
    EXPECT_EQ(FilesIn(client), Published());
    EXPECT_GE(mirror.RequestCount("/client.db"), 1u);
    EXPECT_EQ(mirror.RequestCount("/client.db.minisig"), 1u);
    // The sequence is stored under the address that was asked for and not under the mirror's.
    // Otherwise a change of mirrors would lose the history of the address.
    EXPECT_EQ(AppliedSequence(list), 200);

    // Copies on the mirror that are refused as the address's own would be,
    // the error the address's and the sequence its own: one signed with
    // another key, and an older set signed as it was (which can't roll the
    // address back). The run that went through kept the mirrors its manifest
    // lists (none), so the mirror is listed again.
    const std::pair<const char*, const char*> refusals[] = {{"other-key.minisig", "second"},
                                                            {"lower.minisig", "third"}};
    std::size_t signatureRequests = 1;
    for (const auto& [signature, folderName] : refusals) {
        SCOPED_TRACE(signature);
        ASSERT_TRUE(files::StoreAppliedMirrors(list, {{mirror.url("/"), 1}}).ok());
        // Removed first, as copying over an existing file would fail here.
        fs::remove(copy / "client.db.minisig");
        fs::copy_file(Fixture(signature), copy / "client.db.minisig");
        const fs::path folder = scratch_.path() / folderName;
        Outbox refused;
        EXPECT_THAT(Run(Request(Register(folder), list, server_.url("/set")), &keys_),
                    ElementsAre());
        // The same error for both refusals. Even for the older set the page hears what went wrong
        // with the address itself, since the mirror was only a substitute for it.
        EXPECT_THAT(refused.Errors(), ElementsAre(kRefused));
        EXPECT_TRUE(FilesIn(folder).empty());
        // Exactly one more request for the signature in each round: the mirror really was tried,
        // and the refusal is not just the address failing.
        EXPECT_EQ(mirror.RequestCount("/client.db.minisig"), ++signatureRequests);
        EXPECT_EQ(AppliedSequence(list), 200);
    }
}

}  // namespace

// Small files taken from the packs the real generator published beside them.
class PackUpdateTest : public DeltaUpdateTest {
  protected:
    static constexpr const char* kPack = "/patch/packs/00000.gzip.gzip";

    // 120 small files of 200 to 30,000 bytes (one pack), a compressed one
    // and one published in pieces.
    static std::map<std::string, std::string> Client() {
        std::map<std::string, std::string> files;
        for (int i = 0; i < 120; ++i) {
            std::string name = "s/f";
            name += std::to_string(1000 + i);
            // The sizes are spread by a remainder and look irregular: file 0 has 200 bytes, file 1
            // has 200 + 7919 = 8119. The largest possible is 30199, so each of them is published
            // verbatim.
            files[name] = GameLikeBytes(200 + (i * 7919) % 30000, i);
        }
        // These two take the other ways: 80000 bytes are published compressed, and the 2 MiB file
        // in pieces. Neither is part of a pack, so each is asked for by its own name.
        files["mid.bin"] = GameLikeBytes(80000, 500);
        files[kBig] = GameLikeBytes(2 << 20, 501);
        return files;
    }

    // The published pack, as a server that honours ranges serves it.
    HttpResponse PackAnswer() const {
        HttpResponse response;
        response.file = site_ / "patch" / "packs" / "00000.gzip.gzip";
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"pack\"";
        return response;
    }

    static std::vector<std::string> SmallNames(const std::map<std::string, std::string>& files) {
        std::vector<std::string> names;
        for (const auto& [name, content] : files) {
            // The limit for verbatim publishing also separates the files that are packed from
            // those that are not, so the content's size is enough to tell.
            if (content.size() <= patchset::kVerbatimLimit) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Requests for the small files' own copies.
    std::size_t SmallFileRequests(const std::map<std::string, std::string>& files) const {
        std::size_t count = 0;
        for (const std::string& name : SmallNames(files)) {
            count += server_.RequestCount("/patch/" + name);
        }
        return count;
    }

    // The pack's ranges as sent, since request `from`.
    std::vector<std::string> PackRanges(std::size_t from = 0) const {
        std::vector<std::string> ranges;
        const std::vector<std::string> paths = server_.Requests();
        const std::vector<std::string> values = server_.HeaderValues("range");
        // Requests and range values are parallel lists. Starting at an earlier total of requests
        // gives only the ranges of the latest run.
        for (std::size_t i = from; i < paths.size(); ++i) {
            if (paths[i] == kPack) {
                ranges.push_back(values[i]);
            }
        }
        return ranges;
    }

    static void ExpectFiles(const fs::path& folder, const std::map<std::string, std::string>& files,
                            const std::string& name) {
        for (const auto& [file, content] : files) {
            EXPECT_TRUE(ReadFile(folder / Path(file)) == content) << name << ": " << file;
        }
    }
};

TEST_F(PackUpdateTest, SmallFilesComeAsFewRangesOfTheirPackAndNoneOnItsOwn) {
    std::map<std::string, std::string> files = Client();
    PublishPieces(files);
    const fs::path packFile = site_ / "patch" / "packs" / "00000.gzip.gzip";
    // Slow enough for the range to be seen among the transfers.
    server_.Route(kPack, [&](const HttpRequest&) {
        HttpResponse response = PackAnswer();
        response.pieceDelay = 5ms;
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    // Written by the watching thread and read by the test after it has joined. A single snapshot
    // would be a matter of luck, so the thread collects what was true at any time during the run.
    std::atomic<bool> running{true}, shown{false}, overCounted{false};
    std::atomic<std::int64_t> bytesTotal{0};
    std::thread watch([&] {
        const auto packSize = static_cast<std::int64_t>(fs::file_size(packFile));
        while (running) {
            const download::StatusInfo info = download::StatusJSON();
            if (info.BytesTotal > 0) {
                bytesTotal = info.BytesTotal;
                // The bytes loaded must not go above the total at any moment; once seen, the flag
                // stays set.
                overCounted = overCounted || info.BytesLoaded > info.BytesTotal;
            }
            for (const download::fileDownload& entry :
                 info.Boot.value_or(std::vector<download::fileDownload>{})) {
                // The range is listed under the pack's name, and its total equals the whole pack's
                // size, since with an empty folder every member is needed.
                if (entry.Filename == "packs/00000.gzip.gzip" && entry.SizeTotal == packSize) {
                    shown = true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    EXPECT_THAT(Run(id),
                ElementsAre(kBegin, kCounting, "Необходимо обновить 122 файлов", kSuccess));
    running = false;
    watch.join();
    ExpectFiles(folder, files, "first install");
    EXPECT_EQ(SmallFileRequests(files), 0u);
    // One request that starts at byte 0 brought all 120 small files. Their own copies, published
    // beside the pack, were not asked for once.
    EXPECT_THAT(PackRanges(), ElementsAre(testing::StartsWith("bytes=0-")));
    // The range was one of the transfers, under the pack's name and its bytes.
    EXPECT_TRUE(shown);
    // The run's bytes to fetch are the bytes it fetched: the range, not its
    // files' own sizes (the last of them come too close to the run's end to
    // be seen as loaded).
    EXPECT_EQ(bytesTotal, server_.BytesServed() - server_.BytesServed("/patch/client.db"));
    EXPECT_FALSE(overCounted);

    // A patch of scattered small files: a range per run of them at most.
    for (const char* name : {"s/f1010", "s/f1011", "s/f1070", "s/f1110"}) {
        files[name] = GameLikeBytes(5000, std::hash<std::string>()(name));
    }
    PublishPieces(files);
    // Taken after the first install, so that the ranges and requests of the patch can be looked at
    // alone.
    const std::size_t before = server_.TotalRequests();
    const std::size_t smallBefore = SmallFileRequests(files);
    EXPECT_THAT(Run(id), ElementsAre(kBegin, kCounting, "Необходимо обновить 4 файлов", kSuccess));
    ExpectFiles(folder, files, "patch");
    EXPECT_EQ(SmallFileRequests(files), smallBefore);
    const std::vector<std::string> ranges = PackRanges(before);
    EXPECT_GE(ranges.size(), 1u);
    EXPECT_LE(ranges.size(), 3u);
    for (const std::string& range : ranges) {
        // A closed range each, with no list of ranges in one request; an open end would fetch
        // everything behind the wanted member.
        EXPECT_TRUE(range.starts_with("bytes=") && range.find(',') == std::string::npos &&
                    range.back() != '-')
            << range;
    }
    EXPECT_EQ(StoredHash(id), PublishedManifestMd5());
}

TEST_F(PackUpdateTest, EveryFallbackEndsWithTheRightBytes) {
    const std::map<std::string, std::string> files = Client();
    PublishPieces(files);
    const fs::path packFile = site_ / "patch" / "packs" / "00000.gzip.gzip";
    const std::string pack = ReadFile(packFile);
    const std::size_t smallCount = SmallNames(files).size();
    // The body is copied into the handler, so a case can serve the good pack or a damaged one
    // without changing the file on disk.
    const auto serve = [&](HttpResponse::Ranges ranges, std::string body) {
        return [ranges, body](const HttpRequest&) {
            HttpResponse response;
            response.body = body;
            response.ranges = ranges;
            response.etag = "\"pack\"";
            return response;
        };
    };
    // One byte changed in the middle of the pack: one member fails its hash.
    std::string damaged = pack;
    // The middle of the pack lies inside one member. Its neighbours stay right, so only the
    // damaged member may fall back to its own copy.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    int answers = 0;

    struct Case {
        std::string name;
        std::function<void()> setUp;
        // Small files already in place: all but this many.
        std::size_t missing;
        // Small files fetched on their own: exactly, or at least when negative.
        long onTheirOwn;
    };
    const std::vector<Case> cases = {
        {"the pack is missing",
         [&] {
             server_.Route(kPack, [](const HttpRequest&) { return HttpResponse::Text(404, "no"); });
         },
         smallCount, static_cast<long>(smallCount)},
        {"the server fails every try",
         [&] {
             server_.Route(kPack,
                           [](const HttpRequest&) { return HttpResponse::Text(503, "busy"); });
         },
         smallCount, static_cast<long>(smallCount)},
        {"ranges ignored, the whole pack is what was asked",
         [&] { server_.Route(kPack, serve(HttpResponse::Ranges::ignore, pack)); }, smallCount, 0},
        {"ranges ignored, the whole pack is far more than asked",
         [&] { server_.Route(kPack, serve(HttpResponse::Ranges::ignore, pack)); }, 1, 1},
        {"a member that fails its hash",
         [&] { server_.Route(kPack, serve(HttpResponse::Ranges::honour, damaged)); }, smallCount,
         -1},
        {"the first answer cut short",
         [&] {
             // Set back when the case begins, so that the first answer of this case is the one
             // that is cut.
             answers = 0;
             server_.Route(kPack, [&](const HttpRequest&) {
                 HttpResponse response = PackAnswer();
                 if (answers++ == 0) {
                     response.cutAfter = 20000;
                 }
                 return response;
             });
         },
         smallCount, 0},
        {"no pack table",
         [&] {
             // Has to be the last case: the table is gone from the manifest from here on, and no
             // later step puts it back.
             Result<sqlite::Database> db = sqlite::Database::Open(
                 site_ / "patch" / "client.db", sqlite::Database::Mode::readWriteCreate);
             ASSERT_TRUE(db && db->Execute("DROP TABLE file_packs").ok());
         },
         smallCount, static_cast<long>(smallCount)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const fs::path folder = scratch_.path() / ("client" + std::to_string(++n));
        // The first files in name order are left out and the others are written with their final
        // content. With one missing file the plan asks for a small range, and a server that sends
        // the whole pack instead is then not worth listening to.
        std::size_t left = c.missing;
        for (const std::string& name : SmallNames(files)) {
            if (left > 0) {
                --left;
            } else {
                WriteFile(folder / Path(name), files.at(name));
            }
        }
        const std::int64_t id = Register(folder);
        const std::size_t before = SmallFileRequests(files);
        EXPECT_EQ(Run(id).back(), kSuccess);
        ExpectFiles(folder, files, c.name);
        // The server's counts run over all cases, so the requests of this case are a difference.
        const long own = static_cast<long>(SmallFileRequests(files) - before);
        if (c.onTheirOwn >= 0) {
            EXPECT_EQ(own, c.onTheirOwn);
        } else {
            // At least the damaged member was fetched on its own, and at least one file still came
            // from the pack. The exact number is left open because a fallback may take more than
            // the one member with it.
            EXPECT_GE(own, 1);
            EXPECT_LT(own, static_cast<long>(smallCount));
        }
    }
}

TEST_F(PackUpdateTest, AStopEndsARangeOfAPack) {
    const std::map<std::string, std::string> files = Client();
    PublishPieces(files);
    server_.Route(kPack, [&](const HttpRequest&) {
        HttpResponse response = PackAnswer();
        response.pieceSize = 1000;
        response.pieceDelay = 20ms;
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        // Waits until the pack's range has received bytes, as a stop before that would find no
        // transfer of it to end.
        return info.Boot && std::any_of(info.Boot->begin(), info.Boot->end(),
                                        [](const download::fileDownload& entry) {
                                            return entry.Filename == "packs/00000.gzip.gzip" &&
                                                   entry.Size > 0;
                                        });
    }));
    download::Stop("");
    run.join();
    EXPECT_THAT(events, testing::Contains("Загрузка прервалась: packs/00000.gzip.gzip"));
    EXPECT_EQ(events.back(), kStopped);
    // A stop must not be taken for a failed pack. Falling back to the small files would start up
    // to 120 new requests after the player had cancelled.
    EXPECT_EQ(SmallFileRequests(files), 0u);
    EXPECT_EQ(StoredHash(id), "");
}

// --- Download control: pause and resume, the speed limit, bytes and time left ---

TEST(Throughput, RateOfTheLastFiveSecondsAndTheTimeLeft) {
    using Clock = download::Throughput::Clock;
    // The meter is given its times by the test, so the cases cover ten seconds without waiting for
    // them.
    const Clock::time_point start{std::chrono::hours(1)};
    struct Case {
        std::string name;
        // Bytes added every 100 ms for this many seconds, in turn.
        std::vector<std::pair<std::int64_t, int>> spells;
        std::int64_t rate;         // bytes per second at the end
        std::int64_t remaining;    // bytes still to come
        std::int64_t secondsLeft;  // -1: unknown
    };
    // Rates follow from the bytes per 100 ms: 100000 make 1000000 a second. In the third case the
    // fast spell lies more than five seconds back, so only 50000 per 100 ms count, and 1000000
    // bytes at 500000 a second take 2 seconds. One byte more than a second's worth rounds up to 2,
    // and nothing left is 0 even without an estimate.
    const std::vector<Case> cases = {
        {"steady 1 MB/s for 10 s", {{100000, 10}}, 1000000, 5000000, 5},
        {"the first 2 s tell no time", {{100000, 1}}, 1000000, 5000000, -1},
        {"faster, then the last 5 s at half", {{200000, 5}, {50000, 5}}, 500000, 1000000, 2},
        {"stalled for 6 s", {{100000, 4}, {0, 6}}, 0, 1000, -1},
        {"all in", {{100000, 3}}, 1000000, 0, 0},
        {"rounded up", {{100000, 3}}, 1000000, 1000001, 2},
    };
    for (const Case& c : cases) {
        download::Throughput meter;
        meter.Start(start);
        Clock::time_point now = start;
        for (const auto& [bytes, seconds] : c.spells) {
            for (int slot = 0; slot < seconds * 10; ++slot) {
                now += 100ms;
                // The bytes are stamped one millisecond before the end of their 100 ms, so they
                // fall into the slot that is ending and not into the next one.
                meter.Add(bytes, now - 1ms);
            }
        }
        // Within a slot's worth of the rate: the window ends part way into one.
        EXPECT_NEAR(meter.BytesPerSecond(now), c.rate, c.rate / 50 + 1) << c.name;
        const std::int64_t left = meter.SecondsLeft(c.remaining, now);
        // Zero and unknown are exact answers and must match; only a real estimate may be off by a
        // second.
        if (c.secondsLeft <= 0) {
            EXPECT_EQ(left, c.secondsLeft) << c.name;
        } else {
            EXPECT_NEAR(left, c.secondsLeft, 1) << c.name;
        }
    }
}

TEST(RunState, PauseActsOnlyWhileCheckingOrDownloadingAndCancelEndsIt) {
    const auto events = [] { return download::EventLogCopy().size(); };
    for (const std::int8_t number : {0, 1, 2, 3, 4, 5, 6}) {
        const auto status = static_cast<download::RunStatus>(number);
        download::resetForRun();
        download::setStatus(status);
        const std::size_t before = events();
        download::Resume("");  // not paused: nothing
        download::Pause("");
        download::Pause("");  // paused already: nothing more
        const bool acts = number == 1 || number == 3;
        // A pause takes hold in status 1 or 3, checking and downloading. In every other status
        // neither Pause nor Resume may change anything or add an event.
        EXPECT_EQ(download::pauseRequested(), acts) << int(number);
        // The page sees the pause as status 7, while the status read inside the program stays that
        // of the phase. The run can so go on in its phase afterwards without remembering it.
        EXPECT_EQ(download::StatusJSON().Status, acts ? 7 : number) << int(number);
        // Under the pause the run's own phase stands.
        EXPECT_EQ(download::ReadStatus(), status) << int(number);
        EXPECT_EQ(events(), before + (acts ? 1 : 0)) << int(number);
        download::Resume("");
        EXPECT_FALSE(download::pauseRequested());
        EXPECT_EQ(download::StatusJSON().Status, number);
        // Two events for a pause that took hold, one at each end, though Pause was called twice
        // and Resume once too often.
        EXPECT_EQ(events(), before + (acts ? 2 : 0)) << int(number);
    }
    const std::vector<download::Event> log = download::EventLogCopy();
    EXPECT_EQ(log[log.size() - 2].Message, "Загрузка приостановлена");
    EXPECT_EQ(log.back().Message, "Загрузка продолжена");

    // A worker waiting out a pause wakes at the resume, and at a cancel to end.
    for (const bool cancel : {false, true}) {
        download::resetForRun();
        download::setStatus(download::RunStatus::downloading);
        download::Pause("");
        std::promise<bool> goesOn;
        std::thread worker([&] { goesOn.set_value(download::WaitWhilePaused()); });
        // Gives the worker time to reach its wait, so that the call below has to wake it and does
        // not just come first.
        std::this_thread::sleep_for(50ms);
        cancel ? download::Stop("") : download::Resume("");
        // The result tells the worker what woke it: true to go on after a resume, false to end
        // after a cancel.
        EXPECT_EQ(goesOn.get_future().get(), !cancel);
        worker.join();
        EXPECT_EQ(download::StatusJSON().Status, cancel ? 5 : 3);
    }
    // A run that ends leaves no pause behind.
    download::resetForRun();
    download::setStatus(download::RunStatus::checking);
    download::Pause("");
    download::setStatus(download::RunStatus::finished);
    EXPECT_EQ(download::StatusJSON().Status, 4);
    // With the run over the pause no longer holds, so a caller returns at once and does not wait
    // for a resume that nobody will send.
    EXPECT_TRUE(download::WaitWhilePaused());
    download::resetForRun();
    download::setStatus(download::RunStatus::idle);
}

// A large verbatim file served slowly with ranges, by a server that counts
// what it sends.
class ControlTest : public UpdateTest {
  protected:
    static constexpr std::size_t kBigSize = 3 << 20;

    void PublishSlowBig(std::chrono::milliseconds pieceDelay = 10ms) {
        big_ = GameLikeBytes(kBigSize, 31);
        // Written verbatim in spite of its size, so that positions in the partial file and in the
        // server's ranges are the same numbers.
        WriteFile(site_ / "patch" / "big.bin", big_);
        WriteManifest(site_ / "patch" / "client.db",
                      {{"big.bin", static_cast<std::int64_t>(big_.size()), HashOf(big_)}});
        server_.Route("/patch/big.bin", [this, pieceDelay](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / "big.bin";
            response.ranges = HttpResponse::Ranges::honour;
            response.etag = "\"v1\"";
            response.pieceSize = 16 * 1024;
            // The pace is looked up once for each answer. Clearing the flag speeds up the requests
            // that come later, not one already being sent. At full length the slow answer has 192
            // pieces of 16 KiB and takes about two seconds.
            response.pieceDelay = pace_ ? pieceDelay : 0ms;
            return response;
        });
    }

    // Waits until the run has written at least `bytes` of the big file.
    static bool WaitForBytes(std::int64_t bytes) {
        // Looks at the first transfer in the list, which is the big file, since nothing else is
        // published.
        return WaitFor([bytes] {
            const download::StatusInfo info = download::StatusJSON();
            return info.Boot && !info.Boot->empty() && (*info.Boot)[0].Size >= bytes;
        });
    }

    std::uint64_t Served() const { return server_.BytesServed("/patch/big.bin"); }

    fs::path PartialOf(const fs::path& folder) const {
        // Finds the partial file by the same address and hash that the update uses for its name,
        // so the file must have been published first.
        const std::string tag = download::PartialTag(server_.url("/patch/big.bin"), HashOf(big_));
        return folder / ("big.bin." + tag + ".part");
    }

    std::string big_;
    std::atomic<bool> pace_{true};
};

const std::string kPaused = "Загрузка приостановлена";
const std::string kResumed = "Загрузка продолжена";

TEST_F(ControlTest, PausedTransfersReceiveNothingAndResumeFromTheirPartialFiles) {
    PublishSlowBig();
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitForBytes(300000));
    download::Pause("");
    EXPECT_EQ(download::StatusJSON().Status, 7);
    // Within a second every transfer has ended; from then on nothing comes.
    std::this_thread::sleep_for(1s);
    // A second is allowed for the transfers to end. From this count on the server must not send
    // another byte until the resume.
    const std::uint64_t atOneSecond = Served();
    const std::size_t requests = server_.RequestCount("/patch/big.bin");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Served(), atOneSecond);
    EXPECT_EQ(server_.RequestCount("/patch/big.bin"), requests);
    // The run keeps its admission and its partial file.
    download::Start(Request(id));
    EXPECT_THAT(outbox_.Errors(), ElementsAre("Уже идет загрузка"));
    ASSERT_TRUE(fs::exists(PartialOf(folder)));
    const download::StatusInfo paused = download::StatusJSON();
    EXPECT_EQ(paused.Status, 7);
    ASSERT_TRUE(paused.Boot && paused.Boot->size() == 1);
    // The bytes shown for the paused transfer, which must be exactly where the request after the
    // resume goes on.
    const std::int64_t kept = (*paused.Boot)[0].Size;
    EXPECT_GE(kept, 300000);

    pace_ = false;
    download::Resume("");
    run.join();
    EXPECT_THAT(events, ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kPaused,
                                    kResumed, kSuccess));
    EXPECT_TRUE(ReadFile(folder / "big.bin") == big_);
    // The resume asked for the rest only, without checking the folder again.
    EXPECT_EQ(server_.HeaderValues("range").back(), "bytes=" + std::to_string(kept) + "-");
    // Still the two requests for the manifest from the start of the run. A resume that began the
    // run again would have asked for it anew.
    EXPECT_EQ(server_.RequestCount("/patch/client.db"), 2u);
    // No more than the file and what was on its way at the pause.
    EXPECT_LE(Served(), big_.size() + 64 * 1024);
    EXPECT_EQ(StoredHash(id), PublishedManifestMd5());
}

TEST_F(ControlTest, CancelWhilePausedEndsTheRunAndTheNextRunResumes) {
    PublishSlowBig();
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitForBytes(200000));
    download::Pause("");
    // Lets the transfers end under the pause, so that the stop meets a run that is waiting and not
    // one still receiving.
    std::this_thread::sleep_for(300ms);
    download::Stop("");
    run.join();
    EXPECT_THAT(events,
                ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kPaused,
                            "Обновление было прервано", "Загрузка прервалась: big.bin", kStopped));
    // A run cancelled under a pause ends as finished; neither the pause nor the stopping state
    // stays visible.
    EXPECT_EQ(download::StatusJSON().Status, 4);
    EXPECT_EQ(StoredHash(id), "");
    ASSERT_TRUE(fs::exists(PartialOf(folder)));
    // The partial file outlives the cancelled run. Its size is read now, because the next run
    // continues it and then removes it.
    const std::uint64_t kept = fs::file_size(PartialOf(folder));

    pace_ = false;
    EXPECT_EQ(Run(id).back(), kSuccess);
    EXPECT_TRUE(ReadFile(folder / "big.bin") == big_);
    EXPECT_EQ(server_.HeaderValues("range").back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(ControlTest, APauseWhileCheckingLetsNoRowBeginUntilTheResume) {
    std::map<std::string, std::string> client;
    for (int i = 0; i < 20; ++i) {
        client[std::string("f").append(std::to_string(i)).append(".txt")] = Content(2000, i);
    }
    Publish(client);
    // The manifest comes slowly, so the pause falls in the checking phase.
    server_.Route("/patch/client.db", [this](const HttpRequest&) {
        HttpResponse response;
        response.file = site_ / "patch" / "client.db";
        // Holds the body back for 300 ms from its first byte on, after the answer has begun. The
        // run is in its checking status all this time, without having read a row.
        response.pauseAfter = 0;
        response.pauseFor = 300ms;
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] { return download::ReadStatus() == download::RunStatus::checking; }));
    download::Pause("");
    // The run goes on under the pause up to the announcement that it counts the files, and stops
    // before the first of them. This event being the latest in the log is the sign that it got
    // there.
    ASSERT_TRUE(WaitFor([] {
        const std::vector<download::Event> log = download::EventLogCopy();
        return !log.empty() && log.back().Message == kCounting;
    }));
    std::this_thread::sleep_for(300ms);
    const download::StatusInfo paused = download::StatusJSON();
    EXPECT_EQ(paused.Status, 7);
    // None of the twenty rows has been looked at. The total is known already, since it comes from
    // the manifest.
    EXPECT_EQ(paused.Loaded, 0);
    EXPECT_EQ(paused.FilesTotal, 20);
    EXPECT_EQ(server_.TotalRequests(), 2u);  // the manifest twice, no file

    download::Resume("");
    run.join();
    // The pause fell while the manifest was still on its way, so its event stands before the one
    // that begins the run.
    EXPECT_THAT(events, ElementsAre(kPaused, kBegin, kCounting, kResumed,
                                    "Необходимо обновить 20 файлов", kSuccess));
    for (const auto& [name, content] : client) {
        EXPECT_EQ(ReadFile(folder / name), content) << name;
    }
}

TEST_F(DeltaUpdateTest, APauseInTheRangesGoesOnFromWhereItStopped) {
    const std::string old = GameLikeBytes(4 << 20, 14);
    // New data at both ends and the old content in between, which makes the parts to fetch large
    // enough for a pause to fall into one of them.
    const std::string updated = GameLikeBytes(1 << 20, 15) + old + GameLikeBytes(1 << 20, 16);
    const fs::path folder = scratch_.path() / "client";
    WriteFile(folder / Path(kBig), old);
    const std::int64_t id = Register(folder);
    PublishPieces({{kBig, updated}});
    std::atomic<bool> slow{true};
    server_.Route("/patch/data/big.pak.gzip", [this, &slow](const HttpRequest&) {
        HttpResponse response;
        response.file = site_ / "patch" / "data/big.pak.gzip";
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"v1\"";
        response.pieceSize = 8 * 1024;
        // Decided for each answer, so the flag cleared before the resume makes the remaining
        // ranges quick.
        response.pieceDelay = slow ? 10ms : 0ms;
        return response;
    });
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        return info.Boot && !info.Boot->empty() && (*info.Boot)[0].Size > 100000;
    }));
    download::Pause("");
    std::this_thread::sleep_for(1s);
    const std::uint64_t atOneSecond = server_.BytesServed("/patch/data/big.pak.gzip");
    // The total planned for this file at the time of the pause: the bytes of all ranges and not
    // the size of the file.
    const std::int64_t planned = (*download::StatusJSON().Boot)[0].SizeTotal;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server_.BytesServed("/patch/data/big.pak.gzip"), atOneSecond);
    // The number of ranges so far gives the place of the first request after the resume, and the
    // one before it is the range that was interrupted.
    const std::size_t rangesAtPause = BigRanges().size();

    slow = false;
    download::Resume("");
    run.join();
    EXPECT_THAT(events, ElementsAre(kBegin, kCounting, "Необходимо обновить 1 файлов", kPaused,
                                    kResumed, kSuccess));
    EXPECT_TRUE(ReadFile(folder / Path(kBig)) == updated);
    // The range under way went on past what it had, under its validator; the
    // plan was not made again.
    const std::vector<std::string> ranges = BigRanges();
    ASSERT_GT(ranges.size(), rangesAtPause);
    const std::string resumed = ranges[rangesAtPause];
    const std::string paused = ranges[rangesAtPause - 1];
    // The same end and a later start: the interrupted range was continued. A new plan would have
    // led to other ends, and a restart to the same beginning. Reading the number stops at the dash
    // by itself.
    EXPECT_EQ(resumed.substr(resumed.find('-')), paused.substr(paused.find('-'))) << resumed;
    EXPECT_GT(std::stoull(resumed.substr(6)), std::stoull(paused.substr(6))) << resumed;
    // Pieces that had arrived before the pause were not fetched again, apart from what may have
    // been on its way.
    EXPECT_LE(server_.BytesServed("/patch/data/big.pak.gzip"),
              static_cast<std::uint64_t>(planned) + 64 * 1024);
}

// The limit holds for the run's transfers together (five at once here),
// from every host, and a changed setting holds at once in the run under way.
// Bytes are counted as the run takes them (the server's count would include
// what the system's socket buffers hold) over spans of two seconds; only the
// limit's side of each span is checked, so a slow machine can't fail it.
class SpeedLimitTest : public ControlTest {
  protected:
    // `count` files of 1 MiB, published compressed.
    std::map<std::string, std::string> PublishParts(int count) {
        std::map<std::string, std::string> client;
        for (int i = 0; i < count; ++i) {
            client[std::string("part").append(std::to_string(i)).append(".bin")] =
                GameLikeBytes(1 << 20, 40 + i);
        }
        Publish(client);
        return client;
    }

    // The bytes the run takes in 2 s, once `transfers` are under way.
    static std::int64_t BytesInTwoSeconds(std::size_t transfers) {
        // Waits until enough transfers are running and the first bytes are counted, so the span
        // measured is not partly the start of the run.
        EXPECT_TRUE(WaitFor([transfers] {
            const download::StatusInfo info = download::StatusJSON();
            return info.Boot && info.Boot->size() >= transfers && info.BytesLoaded > 0;
        }));
        const std::int64_t start = download::StatusJSON().BytesLoaded;
        std::this_thread::sleep_for(2s);
        return download::StatusJSON().BytesLoaded - start;
    }

    // The most 2 s bring at `kib` KiB/s: the rate's, and what the bucket and
    // a piece of each of five transfers ran ahead.
    static std::int64_t MostInTwoSeconds(std::int64_t kib) {
        // For 256 KiB/s this allows 524288 bytes for two seconds, 327680 for a piece of 64 KiB in
        // each of five transfers and 131072 for the bucket, 983040 in all. The unlimited local
        // servers deliver far more than that in the same time.
        return 2 * kib * 1024 + 5 * 64 * 1024 + 128 * 1024;
    }

    void ExpectInPlace(const fs::path& folder, const std::map<std::string, std::string>& client) {
        for (const auto& [name, content] : client) {
            EXPECT_TRUE(ReadFile(folder / name) == content) << name;
        }
    }
};

TEST_F(SpeedLimitTest, HoldsForAllTransfersTogetherFromEveryHost) {
    const std::map<std::string, std::string> client = PublishParts(6);
    // Serves the same folder as the storage, so that the mirror's address needs the "patch" part
    // and the files are the same by themselves.
    HttpServer mirror(site_);
    for (const bool withMirror : {false, true}) {
        SCOPED_TRACE(withMirror ? "storage and a mirror" : "storage only");
        const std::vector<patchset::Mirror> mirrors = {{mirror.url("/patch/"), 2}};
        // Written in both rounds: the first needs the table without mirrors, whatever the manifest
        // held before.
        ASSERT_TRUE(
            patchset::StoreMirrorTable(site_ / "patch" / "client.db",
                                       withMirror ? mirrors : std::vector<patchset::Mirror>{})
                .ok());
        const fs::path folder = scratch_.path() / (withMirror ? "mirrored" : "plain");
        const std::int64_t id = Register(folder);
        SetLimits(256, 0);
        std::vector<std::string> events;
        std::thread run([&] { events = Run(id); });
        const std::int64_t limited = BytesInTwoSeconds(5);
        // Off: the rest comes as fast as the servers send it.
        SetLimits(0, 0);
        run.join();
        // With a mirror the bound is the same. A limit kept for each host by itself would let
        // about twice as much through.
        EXPECT_LE(limited, MostInTwoSeconds(256));
        EXPECT_GT(limited, 0);
        EXPECT_EQ(events.back(), kSuccess);
        ExpectInPlace(folder, client);
    }
    // The second round did use the mirror; otherwise it would only have repeated the first.
    EXPECT_GT(mirror.BytesServed(), 0u);
}

TEST_F(SpeedLimitTest, ANewValueHoldsInTheRunUnderWay) {
    const std::map<std::string, std::string> client = PublishParts(5);
    // Sent slowly enough that the run is still under way when the limit comes.
    for (const auto& [name, content] : client) {
        server_.Route("/patch/" + name + ".gzip", [this, name = name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / (name + ".gzip");
            response.pieceSize = 16 * 1024;
            // Pieces of 16 KiB every 50 ms are about 320 KiB a second for each of five files, well
            // above the limit of 128 that is set in the middle of the run.
            response.pieceDelay = 50ms;
            return response;
        });
    }
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    ASSERT_TRUE(WaitFor([] { return download::StatusJSON().BytesLoaded > 0; }));
    SetLimits(128, 0);
    // What was under way when the setting changed gets half a second to pass, so that the
    // measurement covers the new limit alone.
    std::this_thread::sleep_for(500ms);
    const std::int64_t slowed = BytesInTwoSeconds(1);
    SetLimits(0, 0);
    run.join();
    EXPECT_LE(slowed, MostInTwoSeconds(128));
    EXPECT_EQ(events.back(), kSuccess);
    ExpectInPlace(folder, client);
}

// While a game the launcher started runs, the lower of the two limits holds;
// once it has ended, the usual one again.
TEST_F(ControlTest, WhilePlayingTheLowerLimitHolds) {
    const fs::path folder = scratch_.path() / "game";
    const std::int64_t id = Register(folder);
    // The probe takes the place of a game: it is copied into the client folder, because the
    // launcher starts programs from there.
    fs::path probe = folder / "probe";
    probe += std::string(platform::ExecutableSuffix());
    fs::copy_file(testing_support::HelperProgram("start_probe"), probe);
    struct Case {
        std::uint32_t always, whilePlaying;
        std::uint64_t playing, notPlaying;  // KiB per second
    };
    // Zero means no limit, so it is not the lower of the two: 0 and 50 give 50 while playing and
    // none otherwise. Where both are set the smaller one holds, so a higher limit for playing does
    // not loosen a general one of 50.
    const Case cases[] = {
        {0, 0, 0, 0}, {100, 0, 100, 100}, {0, 50, 50, 0}, {100, 50, 50, 100}, {50, 100, 50, 50},
    };
    ASSERT_FALSE(game::IsPlaying());
    // The arguments keep the probe running for a while. All five combinations must be checked in
    // that time, which needs no transfer since only the limit in force is read.
    game::Start(R"({"command":"startGame","application":"probe)" +
                std::string(platform::ExecutableSuffix()) + R"(","args":"--linger 4000","dir":)" +
                std::to_string(id) + "}");
    testing_support::WaitForStartRecord(probe, 30s);
    ASSERT_TRUE(game::IsPlaying());
    for (const Case& c : cases) {
        SetLimits(c.always, c.whilePlaying);
        EXPECT_EQ(download::SpeedLimitNow(), c.playing * 1024) << c.always << "/" << c.whilePlaying;
    }
    // Waits for the probe to end on its own. The same table is then tried again, and the limit for
    // playing must have no effect.
    ASSERT_TRUE(WaitFor([] { return !game::IsPlaying(); }));
    for (const Case& c : cases) {
        SetLimits(c.always, c.whilePlaying);
        EXPECT_EQ(download::SpeedLimitNow(), c.notPlaying * 1024)
            << c.always << "/" << c.whilePlaying;
    }
}

// The status counts the bytes of the download phase: what was fetched
// against what the plan fetches (the compressed size once the server tells
// it), and nothing outside the phase.
TEST_F(ControlTest, TheStatusCountsTheRunsBytes) {
    const std::string packed = GameLikeBytes(100000, 5);  // published compressed
    const std::string plain = GameLikeBytes(40000, 6);
    Publish({{"packed.dat", packed}, {"plain.dat", plain}});
    for (const std::string name : {"packed.dat.gzip", "plain.dat"}) {
        server_.Route("/patch/" + name, [this, name](const HttpRequest&) {
            HttpResponse response;
            response.file = site_ / "patch" / name;
            // Small pieces with pauses stretch the transfers, so that several status messages are
            // sent while they run.
            response.pieceSize = 2048;
            response.pieceDelay = 20ms;
            return response;
        });
    }
    const fs::path folder = scratch_.path() / "client";
    const std::int64_t id = Register(folder);
    EXPECT_EQ(Run(id).back(), kSuccess);
    // The bytes a complete run fetches: the compressed size for one file and the plain size for
    // the other, as they lie on the server.
    const std::uint64_t published = fs::file_size(site_ / "patch" / "packed.dat.gzip") +
                                    fs::file_size(site_ / "patch" / "plain.dat");
    std::int64_t lastLoaded = 0;
    int inPhase = 0;
    bool planKnown = false;
    // Goes through every message the page got, in order, so the checks cover the whole course of
    // the run and not just its end.
    for (const std::string& text : outbox_.Texts()) {
        download::StatusInfo info;
        if (!json::Read(text, info) || info.Command != "status") {
            continue;
        }
        // The download phase begins with a status 0 that counts its files.
        const bool downloading = info.Status == 3 || (info.Status == 0 && info.FilesTotal > 0);
        if (!downloading) {
            // None of the four values can be below zero, so a sum of zero means that each of them
            // is zero.
            EXPECT_EQ(info.BytesLoaded + info.BytesTotal + info.BytesPerSecond + info.SecondsLeft,
                      0)
                << text;
            continue;
        }
        ++inPhase;
        // Two rules for a progress bar: it does not go past its end, and it does not run
        // backwards.
        EXPECT_LE(info.BytesLoaded, info.BytesTotal) << text;
        EXPECT_GE(info.BytesLoaded, lastLoaded) << text;
        lastLoaded = info.BytesLoaded;
        // The total may change during the phase, as the row's size gives way to the compressed
        // length. It is enough that the exact sum was shown at some point.
        planKnown = planKnown || info.BytesTotal == static_cast<std::int64_t>(published);
    }
    EXPECT_GT(inPhase, 3);
    // Before the first answers the plan counts the rows' sizes; then the
    // compressed file's published size.
    EXPECT_TRUE(planKnown);
    EXPECT_GT(lastLoaded, 0);
    EXPECT_EQ(download::StatusJSON().BytesTotal, 0);
}

// A partial file that can't be removed when its transfer starts over (another
// program has it open for a moment, as a virus scanner does) is emptied
// instead: what an earlier try left never ends up in front of the new bytes.
TEST_F(UpdateTest, APartialFileThatCannotBeRemovedIsEmptiedForTheNewBytes) {
    // Elsewhere an open file can be removed all the same, so the situation can't be made there.
    if (!testing_support::HeldFile::byAnotherProgram()) {
        GTEST_SKIP() << "only another program's open file keeps a file from being removed";
    }
    const std::string content = Content(1500000, 77);
    WriteFile(site_ / "patch" / "big.bin", content);
    WriteManifest(site_ / "patch" / "client.db",
                  {{"big.bin", static_cast<std::int64_t>(content.size()), HashOf(content)}});
    server_.Route("/patch/big.bin", [&](const HttpRequest&) {
        HttpResponse response = HttpResponse::Text(200, content);
        response.ranges = HttpResponse::Ranges::honour;
        response.etag = "\"v1\"";
        // Time to let the file go while the transfer is under way.
        response.pauseAfter = 200000;
        response.pauseFor = 3s;
        return response;
    });
    const fs::path folder = scratch_.path() / "client";
    const std::string tag = download::PartialTag(server_.url("/patch/big.bin"), HashOf(content));
    // Without a sidecar: bytes of an earlier try that can't be continued.
    const fs::path partial = folder / ("big.bin." + tag + ".part");
    WriteFile(partial, "bytes of an earlier try");
    // Held through a pointer so that the hold can be ended at a chosen moment, in the middle of
    // the run.
    auto held = std::make_unique<testing_support::HeldFile>(partial);
    ASSERT_TRUE(held->held());
    const std::int64_t id = Register(folder);

    std::vector<std::string> events;
    std::thread run([&] { events = Run(id); });
    // The transfer is under way: the partial file was emptied or removed for it while held.
    const bool flowing = WaitFor([] {
        const download::StatusInfo info = download::StatusJSON();
        return info.Boot && info.Boot->size() == 1 && (*info.Boot)[0].Size > 20000;
    });
    // Let go whatever the wait gave, and before the result is asserted: the run can then finish
    // and its thread be joined in either case.
    held.reset();
    run.join();
    ASSERT_TRUE(flowing);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kSuccess);
    // The exact size shows that the bytes of the earlier try are neither in front of the new ones
    // nor behind them.
    EXPECT_EQ(fs::file_size(folder / "big.bin"), content.size());
    EXPECT_TRUE(ReadFile(folder / "big.bin") == content);
}
