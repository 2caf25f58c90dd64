// The one reader of a manifest: the table "clients" with its three columns,
// row by row, every row checked; anything else is no manifest. Beside it, the
// reader of the table of SHA-256 digests.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <unordered_map>

#include "patchset/patchset.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace patchset {
namespace {

using Rows = Result<std::vector<Client>>;

constexpr std::string_view kColumns[] = {"file", "size", "hash"};

bool SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// An integer, or decimal text (what the column's affinity would have made of
// it), and never below 0.
Result<std::int64_t> ReadSize(const sqlite::Statement& row) {
    std::int64_t size = 0;
    switch (row.Type(1)) {
        case sqlite::ColumnType::integer:
            size = row.Integer(1);
            break;
        case sqlite::ColumnType::text: {
            const std::string text = row.Text(1);
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                return Result<std::int64_t>::Error("size " + text + " is not a whole number");
            }
            break;
        }
        default:
            return Result<std::int64_t>::Error("size is not a whole number");
    }
    if (size < 0) {
        return Result<std::int64_t>::Error("size " + std::to_string(size) + " is below 0");
    }
    return size;
}

Result<std::int64_t> PragmaValue(sqlite::Database& db, std::string_view pragma) {
    Result<sqlite::Statement> query = db.Prepare(pragma);
    if (!query) {
        return query.status();
    }
    Result<bool> stepped = query->Step();
    if (!stepped) {
        return stepped.status();
    }
    if (!*stepped) {
        return Result<std::int64_t>::Error(std::string(pragma) + " gave nothing");
    }
    return query->StrictInteger(0);
}

// SQLite only ever writes whole pages, and reads a last page cut short as if
// it were whole: a file of any other size was cut off on its way.
Status CheckWholePages(sqlite::Database& db, std::uintmax_t fileSize) {
    const Result<std::int64_t> pageSize = PragmaValue(db, "PRAGMA page_size");
    const Result<std::int64_t> pageCount = PragmaValue(db, "PRAGMA page_count");
    if (!pageSize || !pageCount) {
        return !pageSize ? pageSize.status() : pageCount.status();
    }
    if (*pageSize <= 0 || *pageCount < 0 ||
        static_cast<std::uintmax_t>(*pageSize) * static_cast<std::uintmax_t>(*pageCount) !=
            fileSize) {
        return Status::Error("the file of " + std::to_string(fileSize) + " bytes is not " +
                             std::to_string(*pageCount) + " pages of " + std::to_string(*pageSize) +
                             " bytes: it was cut off");
    }
    return {};
}

bool IsSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

Result<std::vector<Client>> ReadManifest(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Rows::Error(platform::Utf8(path) + ": no such manifest file");
    }
    Result<sqlite::Database> db =
        sqlite::Database::Open(path, sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    Result<sqlite::Statement> query = db->Prepare("SELECT * FROM clients");
    if (!query) {
        return query.status();
    }
    const std::uintmax_t fileSize = std::filesystem::file_size(path, ec);
    if (ec) {
        return Rows::Error(platform::Utf8(path) + ": " + ec.message());
    }
    if (Status whole = CheckWholePages(*db, fileSize); !whole) {
        return whole;
    }
    if (query->ColumnCount() != 3) {
        return Rows::Error("table clients has " + std::to_string(query->ColumnCount()) +
                           " columns, not 3");
    }
    for (int column = 0; column < 3; ++column) {
        if (!SameNameNoCase(query->ColumnName(column), kColumns[column])) {
            return Rows::Error("column " + std::to_string(column + 1) + " of table clients is " +
                               query->ColumnName(column) + ", not " +
                               std::string(kColumns[column]));
        }
    }
    std::vector<Client> rows;
    while (true) {
        Result<bool> stepped = query->Step();
        if (!stepped) {
            return stepped.status();
        }
        if (!*stepped) {
            return rows;
        }
        Result<std::string> file = query->NonNullText(0);
        Result<std::int64_t> size = ReadSize(*query);
        Result<std::string> hash = query->NonNullText(2);
        if (!file || !size || !hash) {
            const std::string why = !file ? file.error() : !size ? size.error() : hash.error();
            return Rows::Error("row " + std::to_string(rows.size() + 1) + ": " + why);
        }
        rows.push_back(Client{std::move(*file), *size, std::move(*hash)});
    }
}

Result<FileDigests> ReadFileDigests(const std::filesystem::path& path) {
    Result<sqlite::Database> db =
        sqlite::Database::Open(path, sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    const std::string table(kDigestTable);
    Result<sqlite::Statement> query = db->Prepare("SELECT file, sha256 FROM " + table);
    if (!query) {
        return query.status();
    }
    FileDigests digests;
    while (true) {
        Result<bool> stepped = query->Step();
        if (!stepped) {
            return stepped.status();
        }
        if (!*stepped) {
            break;
        }
        Result<std::string> file = query->NonNullText(0);
        Result<std::string> digest = query->NonNullText(1);
        const std::string where = table + " row " + std::to_string(digests.size() + 1);
        if (!file || !digest) {
            return Status::Error(where + ": " + (!file ? file.error() : digest.error()));
        }
        if (!IsSha256Text(*digest)) {
            return Status::Error(where + ": " + *digest + " is not a SHA-256 digest");
        }
        if (!digests.emplace(std::move(*file), std::move(*digest)).second) {
            return Status::Error(where + ": a second digest of one file");
        }
    }
    // Every row needs one; CAST keeps a file value that reads as a number a text.
    Result<sqlite::Statement> uncovered = db->Prepare(
        "SELECT CAST(file AS TEXT) FROM clients EXCEPT SELECT CAST(file AS TEXT) FROM " + table +
        " LIMIT 1");
    if (!uncovered) {
        return uncovered.status();
    }
    Result<bool> found = uncovered->Step();
    if (!found) {
        return found.status();
    }
    if (*found) {
        return Status::Error(uncovered->Text(0) + " has no SHA-256 in " + table);
    }
    return digests;
}

}  // namespace patchset
