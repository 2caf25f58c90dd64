// The reader of the manifest's piece table: one file's pieces at a time, each
// checked against the ones before it, so that whatever the table holds, a
// plan made from it stays inside the row's file and its published copy.
#include <string>

#include "patchset/manifest_tables.h"
#include "patchset/patchset.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

namespace patchset {
namespace {

// The gzip member of the smallest piece: a 10-byte header, an 8-byte trailer
// and at least a byte of deflate data.
constexpr std::uint64_t kSmallestMember = 19;

// Reads one column as an unsigned count. The sign is checked while the value is still signed: cast
// first, a stored -1 would become 18446744073709551615 and pass for a huge offset. `name` only
// serves the error text, to which the caller adds the piece.
Result<std::uint64_t> Number(const sqlite::Statement& row, int column, const char* name) {
    Result<std::int64_t> value = row.StrictInteger(column);
    if (!value || *value < 0) {
        return Result<std::uint64_t>::Error(std::string(name) + " is not a whole number");
    }
    return static_cast<std::uint64_t>(*value);
}

}  // namespace

// `db` is declared before `query` so that the statement, destroyed in reverse order, is gone
// before its connection closes.
struct PieceIndex::State {
    sqlite::Database db;
    // Empty when the manifest has no piece table.
    std::optional<sqlite::Statement> query;
};

// These members are defined here because the unique_ptr needs the complete State to destroy it. A
// move hands over the pointer alone and leaves the source without a state, so a moved-from index
// may only be assigned to or destroyed.
PieceIndex::PieceIndex() : state_(std::make_unique<State>()) {}
PieceIndex::PieceIndex(PieceIndex&&) noexcept = default;
PieceIndex& PieceIndex::operator=(PieceIndex&&) noexcept = default;
PieceIndex::~PieceIndex() = default;

Result<PieceIndex> PieceIndex::Open(const std::filesystem::path& manifest) {
    Result<sqlite::Database> db = sqlite::Database::Open(platform::SystemPath(manifest),
                                                         sqlite::Database::Mode::readOnlyUntrusted);
    if (!db) {
        return db.status();
    }
    PieceIndex index;
    index.state_->db = std::move(*db);
    Result<bool> found = HasTable(index.state_->db, kPieceTable);
    if (!found) {
        return found.status();
    }
    if (*found) {
        Result<sqlite::Statement> query = index.state_->db.Prepare(
            "SELECT piece, offset, length, member_offset, member_length, hash FROM " +
            std::string(kPieceTable) + " WHERE file = ? ORDER BY piece");
        if (!query) {
            return query.status();
        }
        index.state_->query.emplace(std::move(*query));
    }
    return index;
}

Result<std::vector<Piece>> PieceIndex::Of(std::string_view file, std::int64_t rowSize) {
    using Pieces = Result<std::vector<Piece>>;
    std::vector<Piece> pieces;
    if (!state_->query) {
        return pieces;
    }
    sqlite::Statement& query = *state_->query;
    if (Status reset = query.Reset(); !reset) {
        return reset;
    }
    if (Status bound = query.Bind(1, file); !bound) {
        return bound;
    }
    std::uint64_t fileEnd = 0;
    std::uint64_t memberEnd = 0;
    Status read = query.EachRow([&] {
        const std::string where =
            "piece " + std::to_string(pieces.size()) + " of " + std::string(file) + ": ";
        Result<std::uint64_t> number = Number(query, 0, "its number");
        Result<std::uint64_t> offset = Number(query, 1, "offset");
        Result<std::uint64_t> length = Number(query, 2, "length");
        Result<std::uint64_t> memberOffset = Number(query, 3, "member_offset");
        Result<std::uint64_t> memberLength = Number(query, 4, "member_length");
        for (const Result<std::uint64_t>* value :
             {&number, &offset, &length, &memberOffset, &memberLength}) {
            if (!*value) {
                return Status::Error(where + value->error());
            }
        }
        const std::optional<PieceHash> hash = ParsePieceHash(query.Text(5));
        if (!hash) {
            return Status::Error(where + "the hash is not 32 hexadecimal digits");
        }
        if (*number != pieces.size()) {
            return Status::Error(where + "numbered " + std::to_string(*number));
        }
        if (*offset != fileEnd || *memberOffset != memberEnd) {
            return Status::Error(where + "does not follow the piece before it");
        }
        if (*length == 0 || *length > kMaxPiece ||
            *length > static_cast<std::uint64_t>(rowSize) - fileEnd) {
            return Status::Error(where + "a length of " + std::to_string(*length));
        }
        if (*memberLength < kSmallestMember ||
            *memberLength > SizeLimit(static_cast<std::int64_t>(*length))) {
            return Status::Error(where + "a member of " + std::to_string(*memberLength) + " bytes");
        }
        fileEnd += *length;
        memberEnd += *memberLength;
        pieces.push_back(Piece{*offset, *length, *memberOffset, *memberLength, *hash});
        return Status();
    });
    if (!read) {
        return read;
    }
    if (!pieces.empty() && fileEnd != static_cast<std::uint64_t>(rowSize)) {
        return Pieces::Error("the pieces of " + std::string(file) + " come to " +
                             std::to_string(fileEnd) + " bytes, not " + std::to_string(rowSize));
    }
    return pieces;
}

}  // namespace patchset
