// The mirrors of the last patch set applied from each manifest address: where
// an update looks for the manifest when its own address fails.
#include "files/files.h"
#include "files/store_internal.h"

namespace files {

namespace {

// Stores each address's mirrors as numbered rows, so that reading by position gives back the order
// they were written in. Both public functions open their own connection and create the table if
// needed before their statements run. Reading collects rows until the statement ends; writing
// swaps the whole list inside one transaction.
constexpr std::string_view kMirrorTableCreate =
    "CREATE TABLE IF NOT EXISTS patch_set_mirrors (list TEXT NOT NULL, position INTEGER NOT "
    "NULL, url TEXT NOT NULL, weight INTEGER NOT NULL, PRIMARY KEY (list, position))";
constexpr std::string_view kMirrorLookup =
    "SELECT url, weight FROM patch_set_mirrors WHERE list = ? ORDER BY position";
constexpr std::string_view kMirrorsClear = "DELETE FROM patch_set_mirrors WHERE list = ?";
constexpr std::string_view kMirrorInsert =
    "INSERT INTO patch_set_mirrors (list, position, url, weight) VALUES (?, ?, ?, ?)";

// The table is created here, ahead of any transaction, so a lookup before the first store finds an
// empty table instead of failing.
Result<sqlite::Database> OpenWithMirrors() {
    Result<sqlite::Database> database = OpenStore();
    if (!database) {
        return database;
    }
    if (Status made = Checked(*database, database->Execute(kMirrorTableCreate)); !made) {
        return made;
    }
    return database;
}

}  // namespace

Result<std::vector<AppliedMirror>> AppliedMirrors(std::string_view list) {
    Result<sqlite::Database> database = OpenWithMirrors();
    if (!database) {
        return database.status();
    }
    Result<sqlite::Statement> lookup = Checked(*database, database->Prepare(kMirrorLookup, list));
    if (!lookup) {
        return lookup.status();
    }
    std::vector<AppliedMirror> mirrors;
    for (;;) {
        Result<bool> row = Checked(*database, lookup->Step());
        if (!row) {
            return row.status();
        }
        if (!*row) {
            return mirrors;
        }
        mirrors.push_back({lookup->Text(0), lookup->Integer(1)});
    }
}

Status StoreAppliedMirrors(std::string_view list, const std::vector<AppliedMirror>& mirrors) {
    Result<sqlite::Database> database = OpenWithMirrors();
    Status stored = database.status();
    if (stored) {
        // IMMEDIATE takes the write lock up front, so a busy database fails here, before the old
        // rows are deleted, and no other writer comes between the delete and the inserts.
        stored = Checked(*database, database->Execute("BEGIN IMMEDIATE"));
    }
    if (stored) {
        stored = Checked(*database, database->Execute(kMirrorsClear, list));
    }
    // The first failed insert ends the loop and also skips COMMIT. An empty list inserts nothing,
    // which leaves the address with no mirrors.
    for (std::size_t i = 0; stored && i < mirrors.size(); ++i) {
        stored =
            Checked(*database, database->Execute(kMirrorInsert, list, static_cast<std::int64_t>(i),
                                                 mirrors[i].Url, mirrors[i].Weight));
    }
    if (stored) {
        stored = Checked(*database, database->Execute("COMMIT"));
    }
    // There is no explicit ROLLBACK: the connection closes when the function returns, and SQLite
    // then undoes the uncommitted transaction, so the old list stays.
    if (!stored) {
        logging::Line(stored.error());
    }
    return stored;
}

}  // namespace files
