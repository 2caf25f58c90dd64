// The client folder store over launcher.db: the table, its statements and the
// operations that the page's commands, the update run and the game start use.
#include <algorithm>
#include <source_location>

#include "datafolder/datafolder.h"
#include "files/files.h"
#include "files/store_internal.h"
#include "log/log.h"
#include "notice/notice.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sockets/sockets.h"
#include "sqlite/sqlite.h"

namespace files {

namespace {

constexpr std::string_view kTableCreate =
    "CREATE TABLE IF NOT EXISTS client_chronicle_saves (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "chronicle TEXT, "
    "dir TEXT, domain TEXT, server_id INTEGER, default_dir INTEGER DEFAULT 1, hash_patch TEXT)";
constexpr std::string_view kFolderList =
    "SELECT id, chronicle, dir, domain, server_id, default_dir FROM client_chronicle_saves WHERE "
    "chronicle = ? "
    "ORDER BY id DESC";
constexpr std::string_view kRegistrationGroupClear =
    R"(UPDATE "client_chronicle_saves" SET "default_dir" = 0 WHERE chronicle = ? AND domain = ? AND server_id = ?)";
constexpr std::string_view kFolderInsert =
    "INSERT INTO client_chronicle_saves (chronicle, dir, domain, server_id) VALUES (?, ?, ?, ?)";
constexpr std::string_view kChoiceGroupClear =
    R"(UPDATE "client_chronicle_saves" SET "default_dir" = 0 WHERE "chronicle" = ? AND "domain" = ? AND "server_id" = ?)";
constexpr std::string_view kDefaultMark =
    R"(UPDATE "client_chronicle_saves" SET "default_dir" = 1 WHERE id = ?)";
constexpr std::string_view kFolderDelete = R"(DELETE FROM "client_chronicle_saves" WHERE id = ?)";
constexpr std::string_view kFolderLookup =
    "SELECT id, chronicle, dir, domain, server_id, default_dir, IFNULL(hash_patch, '') FROM "
    "client_chronicle_saves "
    "WHERE id = ? LIMIT 1";
constexpr std::string_view kHashStore =
    R"(UPDATE "client_chronicle_saves" SET "hash_patch" = ? WHERE id = ?)";
// Patch set sequences are kept apart from the folders: the folder table keeps
// its columns, and one manifest address may serve many folders.
constexpr std::string_view kSequenceTableCreate =
    "CREATE TABLE IF NOT EXISTS patch_set_sequences (list TEXT PRIMARY KEY NOT NULL, "
    "sequence INTEGER NOT NULL)";
constexpr std::string_view kSequenceLookup =
    "SELECT sequence FROM patch_set_sequences WHERE list = ?";
constexpr std::string_view kSequenceStore =
    "INSERT INTO patch_set_sequences (list, sequence) VALUES (?, ?) ON CONFLICT (list) DO "
    "UPDATE SET sequence = MAX(sequence, excluded.sequence)";
// A named set's sequence belongs to the key that signed it and the name, in
// a table of its own: no address text can pass for a set.
constexpr std::string_view kSetSequenceTableCreate =
    "CREATE TABLE IF NOT EXISTS patch_set_sequences_by_set (key_id TEXT NOT NULL, "
    "set_name TEXT NOT NULL, sequence INTEGER NOT NULL, PRIMARY KEY (key_id, set_name))";
constexpr std::string_view kSetSequenceLookup =
    "SELECT sequence FROM patch_set_sequences_by_set WHERE key_id = ? AND set_name = ?";
constexpr std::string_view kSetSequenceStore =
    "INSERT INTO patch_set_sequences_by_set (key_id, set_name, sequence) VALUES (?, ?, ?) ON "
    "CONFLICT (key_id, set_name) DO UPDATE SET sequence = MAX(sequence, excluded.sequence)";

// launcher.db, created when missing. An empty name would give SQLite's private
// temporary database, so a missing data folder is refused here.
Result<sqlite::Database> OpenFile() {
    const std::filesystem::path file = datafolder::FileDBConfig();
    if (file.empty()) {
        return Result<sqlite::Database>::Error("open database: the data folder is not available");
    }
    return sqlite::Database::Open(platform::SystemPath(file),
                                  sqlite::Database::Mode::readWriteCreate);
}

Status checkDB(sqlite::Database& database) {
    return Checked(database, database.Execute(kTableCreate));
}

}  // namespace

Result<sqlite::Database> OpenStore(std::source_location where) {
    sqlite::Database database = OrDie(OpenFile(), where);
    if (Status checked = checkDB(database); !checked) {
        return checked;
    }
    return database;
}

namespace {

// The error reply for an operation that failed.
void Refuse(const Status& failed) {
    logging::Line(failed.error());
    notice::SendError(failed.error());
}

// A folder row of the list query or the lookup, columns in that order.
ClientChronicleSave ReadFolderRow(const sqlite::Statement& row) {
    // HashPatch is left at its initial value because the list query doesn't select it; GetDirID
    // adds it. The row must be current, so Step() has to have returned true.
    ClientChronicleSave folder;
    folder.ID = row.Integer(0);
    folder.Chronicle = row.Text(1);
    folder.Dir = row.Text(2);
    folder.Domain = row.Text(3);
    folder.ServerID = row.Integer(4);
    folder.DefaultDir = row.Integer(5);
    return folder;
}

// Takes the caller's connection instead of opening one, so that SaveDir can read inside its own
// transaction. The statement is local and thus closed before the caller goes on to COMMIT or
// ROLLBACK.
Result<std::vector<ClientChronicleSave>> QueryFolders(sqlite::Database& database,
                                                      std::string_view chronicle) {
    Result<sqlite::Statement> query = Checked(database, database.Prepare(kFolderList, chronicle));
    if (!query) {
        return query.status();
    }
    std::vector<ClientChronicleSave> folders;
    for (;;) {
        // The database can turn out busy here even though Prepare succeeded. The rows gathered so
        // far are then dropped, so a partial list never looks complete.
        Result<bool> row = Checked(database, query->Step());
        if (!row) {
            return row.status();
        }
        if (!*row) {
            return folders;
        }
        folders.push_back(ReadFolderRow(*query));
    }
}

// Broadcasts the chronicle's folder list; the error reply when it can't be read.
void directoryList(std::string_view chronicle) {
    // Reads through a connection of its own, which doesn't see another connection's uncommitted
    // changes; call it after COMMIT.
    Result<FolderListReply> reply = ReadFolderList(chronicle);
    if (!reply) {
        return Refuse(reply.status());
    }
    sockets::Send(*reply, true);
}

template <class Record>
std::string Describe(const Record& record) {
    // Used for log lines only, so a record that can't be encoded yields the error's text in place
    // of its JSON.
    Result<std::string> text = json::Encode(record);
    return text ? *text : text.error();
}

// What the commands that act on one folder read from their message.
struct DefaultChoice {
    // The id of the folder row to mark, bound to the id in kDefaultMark; the server itself is
    // ServerID below.
    std::int64_t ServerIdDefault = 0;
    std::string Chronicle;
    std::string Domain;
    std::int64_t ServerID = 0;
    std::int64_t DefaultDir = 0;  // read, not used
    std::int64_t HashPatch = 0;   // read, not used
};
// The parameter is never read; its type alone picks the overload for the record.
constexpr auto jsonFields(const DefaultChoice*) {
    return std::tuple{json::field("selectServerIdDefault", &DefaultChoice::ServerIdDefault),
                      json::field("chronicle", &DefaultChoice::Chronicle),
                      json::field("domain", &DefaultChoice::Domain),
                      json::field("serverID", &DefaultChoice::ServerID),
                      json::field("default_dir", &DefaultChoice::DefaultDir),
                      json::field("hash_patch", &DefaultChoice::HashPatch)};
}

struct Removal {
    // The row's id, which alone decides what is deleted. Chronicle only selects the list broadcast
    // afterwards.
    std::int64_t DirID = 0;
    std::string Chronicle;
    std::int64_t ServerID = 0;  // read, not used
};
constexpr auto jsonFields(const Removal*) {
    return std::tuple{json::field("dir_id", &Removal::DirID),
                      json::field("chronicle", &Removal::Chronicle),
                      json::field("serverID", &Removal::ServerID)};
}

struct ListRequest {
    std::string Chronicle;
    std::int64_t ServerID = 0;  // read, not used
};
constexpr auto jsonFields(const ListRequest*) {
    return std::tuple{json::field("chronicle", &ListRequest::Chronicle),
                      json::field("serverID", &ListRequest::ServerID)};
}

// Reads a request; a failure is logged and what was read before it is kept.
template <class Request>
Request ReadRequest(std::string_view message) {
    // Fields that were not read keep their initial values. A removal without dir_id runs with id
    // 0, which matches no row since generated ids start at 1.
    Request request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
    }
    return request;
}

}  // namespace

Result<FolderListReply> ReadFolderList(std::string_view chronicle) {
    Result<sqlite::Database> database = OpenStore();
    if (!database) {
        return database.status();
    }
    Result<std::vector<ClientChronicleSave>> folders = QueryFolders(*database, chronicle);
    if (!folders) {
        return folders.status();
    }
    FolderListReply reply;
    // With no folder found, Clients keeps the value FolderListReply starts with and is not
    // assigned an empty vector.
    if (!folders->empty()) {
        reply.Clients = std::move(*folders);
    }
    return reply;
}

void SaveDir(std::string message) {
    ClientChronicleSave request;
    // Stricter than ReadRequest: this message becomes a stored row, so a partly read one is
    // dropped and only logged.
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    logging::Line(Describe(request));
    Result<sqlite::Database> database = OpenStore();
    if (!database) {
        return Refuse(database.status());
    }
    // The duplicate test, the group's clear and the insert form one write
    // transaction: a failed insert leaves the group's default as it was, and a
    // parallel registration of the same folder can't slip in between.
    if (Status begun = Checked(*database, database->Execute("BEGIN IMMEDIATE")); !begun) {
        return Refuse(begun);
    }
    // Read on the same connection after BEGIN IMMEDIATE, so the list can't change before the
    // insert.
    Result<std::vector<ClientChronicleSave>> folders = QueryFolders(*database, request.Chronicle);
    if (!folders) {
        return Refuse(folders.status());
    }
    for (const ClientChronicleSave& folder : *folders) {
        // Dir is compared byte for byte, so "D:\game" and "D:/game" count as two folders. Domain
        // and server are not compared: a folder already registered in this chronicle is refused
        // for another server too.
        if (folder.Chronicle == request.Chronicle && folder.Dir == request.Dir) {
            (void)Checked(*database, database->Execute("ROLLBACK"));
            notice::SendError("Такая папка уже есть");
            return;
        }
    }
    // The clear has to come before the insert. The new row belongs to the same group and starts
    // with default_dir 1, which a later clear would set back to 0.
    Status written =
        Checked(*database, database->Execute(kRegistrationGroupClear, request.Chronicle,
                                             request.Domain, request.ServerID));
    // The first failure skips the remaining steps and reaches Refuse below; the open transaction
    // ends with the connection on return.
    if (written) {
        written =
            Checked(*database, database->Execute(kFolderInsert, request.Chronicle, request.Dir,
                                                 request.Domain, request.ServerID));
    }
    if (written) {
        // COMMIT can itself find the database busy, so its status counts like that of the other
        // steps and success is reported only after it.
        written = Checked(*database, database->Execute("COMMIT"));
    }
    if (!written) {
        return Refuse(written);
    }
    directoryList(request.Chronicle);
    platform::WriteStdout("Data inserted successfully\n");
}

void SelectUserDirectoryChronicle(std::string message) {
    directoryList(ReadRequest<ListRequest>(message).Chronicle);
}

void SetDefaultServer(std::string message) {
    const auto request = ReadRequest<DefaultChoice>(message);
    logging::Line(Describe(request));
    Result<sqlite::Database> database = OpenStore();
    if (!database) {
        return Refuse(database.status());
    }
    logging::Linef("%v %v %v", request.Chronicle, request.Domain, request.ServerID);
    // The group's clear and the new mark stand or fall together.
    Status written = Checked(*database, database->Execute("BEGIN IMMEDIATE"));
    // Each step runs only if those before it succeeded, starting with BEGIN.
    if (written) {
        // Clearing after the mark would wipe the mark again when the chosen row belongs to this
        // group.
        written = Checked(*database, database->Execute(kChoiceGroupClear, request.Chronicle,
                                                       request.Domain, request.ServerID));
    }
    std::int64_t marked = 0;
    if (written) {
        written = Checked(*database, database->Execute(kDefaultMark, request.ServerIdDefault));
        // Taken right after the mark, so it counts the marked row and not the cleared ones:
        // clearing three rows and marking one gives 1, and an id without a row gives 0.
        marked = database->Changes();
    }
    if (written) {
        written = Checked(*database, database->Execute("COMMIT"));
    }
    if (!written) {
        return Refuse(written);
    }
    platform::WriteStdout("Обновлено " + std::to_string(marked) + " строк\n");
}

void RemoveClientDir(std::string message) {
    const auto request = ReadRequest<Removal>(message);
    logging::Linef("Удаление клиентской ID папки %v", request.DirID);
    {
        // The inner scope closes this connection before directoryList opens the next one.
        Result<sqlite::Database> database = OpenStore();
        // A failed opening leaves no connection to use, so its status stands in for the delete's
        // and one test covers both.
        Status deleted = database
                             ? Checked(*database, database->Execute(kFolderDelete, request.DirID))
                             : database.status();
        if (!deleted) {
            return Refuse(deleted);
        }
        // An unknown id is no failure: the statement succeeds with 0 changes, the second text is
        // printed and the list is still broadcast.
        platform::WriteStdout(database->Changes() > 0 ? "Запись успешно удалена.\n"
                                                      : "Запись не удалилась.\n");
    }
    directoryList(request.Chronicle);
}

Result<ClientChronicleSave> GetDirID(std::int64_t id) {
    // Uses OpenFile and not OpenStore, so a failed opening is returned instead of ending the
    // launcher. Each failure below is sent as a notice here, which is why game::Start only logs
    // it.
    Result<sqlite::Database> database = OpenFile();
    if (!database) {
        notice::SendError(database.error());
        return database.status();
    }
    if (Status checked = checkDB(*database); !checked) {
        notice::SendError(checked.error());
        return checked;
    }
    Result<sqlite::Statement> lookup = Checked(*database, database->Prepare(kFolderLookup, id));
    // A failed Prepare is carried over into `row`, so the single test below handles both steps.
    Result<bool> row = lookup ? Checked(*database, lookup->Step()) : Result<bool>(lookup.status());
    if (row && !*row) {
        // Turns "no such folder" into an error, so callers need to test only the result and never
        // see a blank folder.
        row = Result<bool>::Error("sql: no rows in result set");
    }
    if (!row) {
        notice::SendError(row.error());
        return row.status();
    }
    ClientChronicleSave folder = ReadFolderRow(*lookup);
    folder.HashPatch = lookup->Text(6);
    // Only the returned copy changes: "D:\client\eu" is handed out as "D:/client/eu", while the
    // stored row and the folder lists keep their spelling.
    std::replace(folder.Dir.begin(), folder.Dir.end(), '\\', '/');
    return folder;
}

Status SuccessUpdateSaveHashServer(std::int64_t id, std::string_view hash) {
    Result<sqlite::Database> database = OpenFile();
    if (!database) {
        notice::SendError(database.error());
        logging::Line(database.error());
        return database.status();
    }
    Status stored = checkDB(*database);
    if (stored) {
        // The number of changed rows isn't looked at, so an id without a row also counts as
        // success.
        stored = Checked(*database, database->Execute(kHashStore, hash, id));
    }
    if (!stored) {
        notice::SendError(stored.error());
    }
    return stored;
}

Result<std::optional<std::int64_t>> AppliedSequence(const SequenceScope& scope) {
    Result<sqlite::Database> database = OpenStore();
    if (!database) {
        return database.status();
    }
    const bool bySet = !scope.set.empty();
    if (Status made = Checked(
            *database, database->Execute(bySet ? kSetSequenceTableCreate : kSequenceTableCreate));
        !made) {
        return made;
    }
    Result<sqlite::Statement> lookup =
        bySet ? Checked(*database, database->Prepare(kSetSequenceLookup, scope.keyId, scope.set))
              : Checked(*database, database->Prepare(kSequenceLookup, scope.list));
    Result<bool> row = lookup ? Checked(*database, lookup->Step()) : Result<bool>(lookup.status());
    if (!row) {
        return row.status();
    }
    if (!*row) {
        return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(OrDie(lookup->StrictInteger(0)));
}

Status StoreAppliedSequence(const SequenceScope& scope, std::int64_t sequence) {
    Result<sqlite::Database> database = OpenStore();
    Status stored = database.status();
    const bool bySet = !scope.set.empty();
    if (stored) {
        stored = Checked(*database,
                         database->Execute(bySet ? kSetSequenceTableCreate : kSequenceTableCreate));
    }
    if (stored) {
        stored =
            bySet ? Checked(*database,
                            database->Execute(kSetSequenceStore, scope.keyId, scope.set, sequence))
                  : Checked(*database, database->Execute(kSequenceStore, scope.list, sequence));
    }
    if (!stored) {
        notice::SendError(stored.error());
    }
    return stored;
}

}  // namespace files
