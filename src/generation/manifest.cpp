// The manifest client.db: written whole under a temporary name and renamed
// over the old one, so a patch set being served always has a complete
// manifest.
#include <algorithm>
#include <system_error>

#include "generation/generation.h"
#include "generation/internal.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace generation {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL)";
constexpr std::string_view kInsertRow =
    R"(INSERT INTO "clients" ("file", "size", "hash") VALUES(?, ?, ?))";
// The SHA-256 of every file, in a table of its own (readers of "clients" see
// no change); a signed patch set vouches for each file with it.
constexpr std::string_view kCreateDigestTable =
    "CREATE TABLE file_sha256 (file TEXT PRIMARY KEY NOT NULL, sha256 TEXT NOT NULL)";
constexpr std::string_view kInsertDigest =
    R"(INSERT INTO "file_sha256" ("file", "sha256") VALUES(?, ?))";

// Each piece of the files published in pieces, in a table of its own too.
constexpr std::string_view kCreatePieceTable =
    "CREATE TABLE file_pieces (file TEXT NOT NULL, piece INTEGER NOT NULL, offset INTEGER NOT "
    "NULL, length INTEGER NOT NULL, member_offset INTEGER NOT NULL, member_length INTEGER NOT "
    "NULL, hash TEXT NOT NULL, PRIMARY KEY (file, piece)) WITHOUT ROWID";
constexpr std::string_view kInsertPiece =
    R"(INSERT INTO "file_pieces" ("file", "piece", "offset", "length", "member_offset", )"
    R"("member_length", "hash") VALUES(?, ?, ?, ?, ?, ?, ?))";

Status InsertPieces(sqlite::Statement& insert, const Client& row) {
    for (std::size_t i = 0; i < row.Pieces.size(); ++i) {
        const patchset::Piece& piece = row.Pieces[i];
        const auto number = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
        if (Status inserted =
                insert.RunWith(row.File, number(i), number(piece.offset), number(piece.length),
                               number(piece.memberOffset), number(piece.memberLength),
                               patchset::PieceHashText(piece.hash));
            !inserted) {
            return inserted;
        }
    }
    return {};
}

// Where each packed file's member lies, in a table of its own too.
constexpr std::string_view kCreatePackTable =
    "CREATE TABLE file_packs (file TEXT PRIMARY KEY NOT NULL, pack TEXT NOT NULL, offset INTEGER "
    "NOT NULL, length INTEGER NOT NULL) WITHOUT ROWID";
constexpr std::string_view kInsertPack =
    R"(INSERT INTO "file_packs" ("file", "pack", "offset", "length") VALUES(?, ?, ?, ?))";

Status InsertPack(sqlite::Statement& insert, const Client& row) {
    if (!row.Pack) {
        return {};
    }
    return insert.RunWith(row.File, patchset::PackName(row.Pack->pack),
                          static_cast<std::int64_t>(row.Pack->offset),
                          static_cast<std::int64_t>(row.Pack->length));
}

Status InsertDigest(sqlite::Statement& insert, const Client& row) {
    return insert.RunWith(row.File, row.Sha256);
}

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(path), ec);
    std::filesystem::path journal = path;
    journal += "-journal";
    std::filesystem::remove(platform::SystemPath(journal), ec);
}

// createDB and insertPatch on a new file: the table, then every row in one
// transaction through one prepared statement.
// The rows in the order of their file values: whatever order the workers
// finished them in, the same files make the same manifest.
std::vector<const Client*> InFileOrder(const std::vector<Client>& rows) {
    std::vector<const Client*> ordered;
    ordered.reserve(rows.size());
    for (const Client& row : rows) {
        ordered.push_back(&row);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const Client* a, const Client* b) { return a->File < b->File; });
    return ordered;
}

Status InsertClient(sqlite::Statement& insert, const Client& row) {
    return insert.RunWith(row.File, row.Size, row.Hash);
}

// The manifest's tables, each created empty and then filled with a statement
// per row (a row may write none, or several).
struct ManifestTable {
    std::string_view create;
    std::string_view insert;
    Status (*insertRow)(sqlite::Statement&, const Client&);
};
constexpr ManifestTable kManifestTables[] = {
    {kCreateTable, kInsertRow, InsertClient},
    {kCreateDigestTable, kInsertDigest, InsertDigest},
    {kCreatePieceTable, kInsertPiece, InsertPieces},
    {kCreatePackTable, kInsertPack, InsertPack},
};

Status FillNewManifest(const std::filesystem::path& path, const std::vector<Client>& unordered) {
    const std::vector<const Client*> rows = InFileOrder(unordered);
    Result<sqlite::Database> db =
        sqlite::Database::Open(platform::SystemPath(path), sqlite::Database::Mode::readWriteCreate);
    if (!db) {
        return db.status();
    }
    for (const ManifestTable& table : kManifestTables) {
        if (Status created = db->Execute(table.create); !created) {
            return created;
        }
    }
    if (Status begun = db->Execute("BEGIN"); !begun) {
        return begun;
    }
    for (const ManifestTable& table : kManifestTables) {
        Result<sqlite::Statement> insert = db->Prepare(table.insert);
        if (!insert) {
            return insert.status();
        }
        for (const Client* row : rows) {
            if (Status inserted = table.insertRow(*insert, *row); !inserted) {
                return inserted;
            }
        }
    }
    if (Status committed = db->Execute("COMMIT"); !committed) {
        return committed;
    }
    return db->Close();
}

}  // namespace

Status WriteManifest(const std::filesystem::path& saveFolder, const std::vector<Client>& rows,
                     const std::vector<patchset::Mirror>& mirrors) {
    const std::filesystem::path final =
        saveFolder / platform::PathFromUtf8(patchset::kManifestName);
    const std::filesystem::path temporary = patchset::TemporaryName(final);
    Status filled = FillNewManifest(temporary, rows);
    if (filled && !mirrors.empty()) {
        filled = patchset::StoreMirrorTable(temporary, mirrors);
    }
    if (!filled) {
        RemoveQuietly(temporary);
        return Status::Error("manifest " + platform::Utf8(final) + ": " + filled.error());
    }
    // Flushed before and after the rename: a power cut leaves the old manifest or the new one.
    if (Status replaced = platform::ReplaceFileWith(final, temporary); !replaced) {
        RemoveQuietly(temporary);
        return Status::Error("manifest " + platform::Utf8(final) + ": " + replaced.error());
    }
    return {};
}

}  // namespace generation
