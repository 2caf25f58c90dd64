// The one reader of a manifest: the table "clients" with its three columns,
// row by row, every row checked; anything else is no manifest. Beside it, the
// reader of the table of SHA-256 digests.
#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "base/ascii.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace patchset {
namespace {

// Loads manifest rows into memory in one of two shapes, and the digest table into a map. ReadRows
// opens the database, checks the table's shape and each row, and passes good rows to a callback;
// ReadManifestRows and ReadManifest differ just in that callback, the first packing texts into
// shared blocks, the second building separate records. ReadFileDigests works apart from it, with a
// connection and row checks of its own. A failed read returns its error in place of the rows
// gathered so far.
constexpr std::string_view kColumns[] = {"file", "size", "hash"};

// An integer, or decimal text (what the column's affinity would have made of
// it), and never below 0.
Result<std::int64_t> ReadSize(const sqlite::Statement& row) {
    std::int64_t size = 0;
    // SQLite stores a type with each value, not with the column, so every row is asked anew. A
    // real, a blob or NULL ends in the default case.
    switch (row.Type(1)) {
        case sqlite::ColumnType::integer:
            size = row.Integer(1);
            break;
        case sqlite::ColumnType::text: {
            const std::string text = row.Text(1);
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
            // from_chars stops quietly at the first character it can't use, so the end must be
            // compared too: "12a" parses as 12 but stops at the "a" and is refused. "-3" parses
            // whole and fails at the sign check below.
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
    // Two answers in one: the outer result says whether the step worked, the inner bool whether
    // there was a row to read.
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
    // The signs are checked before the casts, which would turn a negative number into a huge one.
    // With pages of 4096 bytes and a count of 3, just a file of 12288 bytes passes.
    if (*pageSize <= 0 || *pageCount < 0 ||
        static_cast<std::uintmax_t>(*pageSize) * static_cast<std::uintmax_t>(*pageCount) !=
            fileSize) {
        return Status::Error("the file of " + std::to_string(fileSize) + " bytes is not " +
                             std::to_string(*pageCount) + " pages of " + std::to_string(*pageSize) +
                             " bytes: it was cut off");
    }
    return {};
}

// Upper-case digits are refused, so a digest has a single spelling and can be compared as text.
bool IsSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Hands every row to `add`, checked.
using RowSink = std::function<void(std::string file, std::int64_t size, std::string hash)>;
Status ReadRows(const std::filesystem::path& path, const RowSink& add) {
    // The size found here is used again below, for the comparison with SQLite's page count.
    const Result<platform::PathState> state = platform::Examine(path);
    if (!state || !state->exists || state->folder) {
        return Status::Error(platform::Utf8(path) + ": no such manifest file");
    }
    Result<sqlite::Database> db = sqlite::Database::Open(platform::SystemPath(path),
                                                         sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    // The star lets ColumnCount see columns beyond the three; a query naming them would hide any
    // extra one.
    Result<sqlite::Statement> query = db->Prepare("SELECT * FROM clients");
    if (!query) {
        return query.status();
    }
    if (Status whole = CheckWholePages(*db, state->size); !whole) {
        return whole;
    }
    if (query->ColumnCount() != 3) {
        return Status::Error("table clients has " + std::to_string(query->ColumnCount()) +
                             " columns, not 3");
    }
    // Names are checked by position because the rows below are read by position: 0 is the file, 1
    // the size, 2 the hash.
    for (int column = 0; column < 3; ++column) {
        if (!base::EqualsIgnoringAsciiCase(query->ColumnName(column), kColumns[column])) {
            return Status::Error("column " + std::to_string(column + 1) + " of table clients is " +
                                 query->ColumnName(column) + ", not " +
                                 std::string(kColumns[column]));
        }
    }
    std::size_t count = 0;
    return query->EachRow([&] {
        ++count;
        Result<std::string> file = query->NonNullText(0);
        Result<std::int64_t> size = ReadSize(*query);
        Result<std::string> hash = query->NonNullText(2);
        if (!file || !size || !hash) {
            // When several columns are bad, the leftmost one's error is reported.
            const std::string why = !file ? file.error() : !size ? size.error() : hash.error();
            return Status::Error("row " + std::to_string(count) + ": " + why);
        }
        add(std::move(*file), *size, std::move(*hash));
        return Status();
    });
}

}  // namespace

// Appends both texts to the last block with nothing between them, and records where they start and
// how long each is. Growing blocks_ moves the pointers to the blocks, not their characters, so the
// addresses kept in earlier rows stay valid.
void ManifestRows::Add(std::string_view file, std::int64_t size, std::string_view hash) {
    constexpr std::size_t kTextBlock = 256 * 1024;
    const std::size_t length = file.size() + hash.size();
    // A row is never split over two blocks. With 262100 of 262144 bytes used, 44 are left: a row
    // of 38 fits, one of 60 opens a new block and the 44 stay unused. The test for no blocks
    // matters for a first row of two empty texts, where 0 < 0 would let back() run on an empty
    // vector.
    if (blocks_.empty() || blockSize_ - blockUsed_ < length) {
        // A row longer than the usual block gets one of exactly its own length.
        blockSize_ = std::max(kTextBlock, length);
        blocks_.push_back(std::make_unique<char[]>(blockSize_));
        blockUsed_ = 0;
    }
    char* text = blocks_.back().get() + blockUsed_;
    std::copy(file.begin(), file.end(), text);
    std::copy(hash.begin(), hash.end(), text + file.size());
    blockUsed_ += length;
    // Each length must fit 32 bits; SQLite's cap on a text value, below 2^31 bytes, keeps rows
    // from ReadRows within that.
    rows_.push_back(Row{text, static_cast<std::uint32_t>(file.size()),
                        static_cast<std::uint32_t>(hash.size()), size});
}

ClientView ManifestRows::operator[](std::size_t index) const {
    // The index must be below size(), as nothing checks it here. For the file "a/b.c" and the hash
    // "42" the stored text is "a/b.c42", and fileLength 5 marks the cut.
    const Row& row = rows_[index];
    return ClientView{std::string_view(row.text, row.fileLength), row.size,
                      std::string_view(row.text + row.fileLength, row.hashLength)};
}

Result<ManifestRows> ReadManifestRows(const std::filesystem::path& path) {
    ManifestRows rows;
    Status read = ReadRows(path, [&](std::string file, std::int64_t size, std::string hash) {
        rows.Add(file, size, hash);
    });
    if (!read) {
        return read;
    }
    return rows;
}

Result<std::vector<Client>> ReadManifest(const std::filesystem::path& path) {
    std::vector<Client> rows;
    Status read = ReadRows(path, [&](std::string file, std::int64_t size, std::string hash) {
        // The strings are moved, not copied; the record's Sha256, Pieces and Pack keep their empty
        // defaults.
        rows.push_back(Client{std::move(file), size, std::move(hash)});
    });
    if (!read) {
        return read;
    }
    return rows;
}

Result<FileDigests> ReadFileDigests(const std::filesystem::path& path) {
    Result<sqlite::Database> db = sqlite::Database::Open(platform::SystemPath(path),
                                                         sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    const std::string table(kDigestTable);
    Result<sqlite::Statement> query = db->Prepare("SELECT file, sha256 FROM " + table);
    if (!query) {
        return query.status();
    }
    FileDigests digests;
    Status read = query->EachRow([&] {
        Result<std::string> file = query->NonNullText(0);
        Result<std::string> digest = query->NonNullText(1);
        // Each accepted row adds one entry to the map, so its size plus 1 is the number of the row
        // in hand.
        const std::string where = table + " row " + std::to_string(digests.size() + 1);
        if (!file || !digest) {
            return Status::Error(where + ": " + (!file ? file.error() : digest.error()));
        }
        if (!IsSha256Text(*digest)) {
            return Status::Error(where + ": " + *digest + " is not a SHA-256 digest");
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeated file
        // shows.
        if (!digests.emplace(std::move(*file), std::move(*digest)).second) {
            return Status::Error(where + ": a second digest of one file");
        }
        return Status();
    });
    if (!read) {
        return read;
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
    // A row here is a file of clients without a digest. With a and b in clients and digests for a
    // and c, the query gives b; the spare digest for c is no error.
    if (*found) {
        return Status::Error(uncovered->Text(0) + " has no SHA-256 in " + table);
    }
    return digests;
}

}  // namespace patchset
