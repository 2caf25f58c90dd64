/*
 * Wraps SQLite connections and prepared statements in owning, movable objects that release their
 * handles themselves. `Open` gives a `Database`, `PrepareText` compiles a `Statement` on it,
 * values are bound, and `Step` or `Run` executes it; columns are read while `Step` has a row.
 * Failures come back as a `Status` or `Result` carrying SQLite's own message.
 */
#include "files/sqlite.h"

#include <sqlite3.h>

#include "platform/paths.h"

namespace files::sqlite {

Statement::~Statement() {
    // Finalizing null does nothing, so a statement that was moved from can be destroyed.
    sqlite3_finalize(statement_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Status Statement::Failure() const {
    // The message belongs to the connection and a later call on it may replace it, so it is taken
    // right after the failing call.
    return Status::Error(sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

Status Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite keeps its own copy, the caller's text may go.
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return Failure();
    }
    return {};
}

Status Statement::Bind(int index, std::int64_t number) {
    if (sqlite3_bind_int64(statement_, index, number) != SQLITE_OK) {
        return Failure();
    }
    return {};
}

Result<bool> Statement::Step() {
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            // A database still locked after the busy wait ends up here as well, as an error and
            // not as "no more rows".
            return Failure();
    }
}

// Steps to the end and discards any rows, for statements run for their effect.
Status Statement::Run() {
    for (;;) {
        Result<bool> row = Step();
        if (!row) {
            return row.status();
        }
        if (!*row) {
            return {};
        }
    }
}

std::string Statement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // An SQL NULL reads as an empty string, so callers can't tell the two apart.
    if (text == nullptr) {
        return {};
    }
    // By length: a NUL inside the text is kept.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::Integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

Result<Database> Database::Open(const std::filesystem::path& file, int busyWaitMs) {
    // An empty name would give SQLite's private temporary database.
    if (file.empty()) {
        return Result<Database>::Error("open database: the data folder is not available");
    }
    sqlite3* connection = nullptr;
    const int opened = sqlite3_open_v2(platform::Utf8(file).c_str(), &connection,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database database;
    // Ownership is taken before the result is checked, because SQLite usually hands out a
    // connection even when opening fails, and that one must be closed too. The error text is
    // copied before `database` closes it.
    database.connection_ = connection;
    if (opened != SQLITE_OK) {
        return Result<Database>::Error(connection ? sqlite3_errmsg(connection)
                                                  : sqlite3_errstr(opened));
    }
    sqlite3_busy_timeout(connection, busyWaitMs);
    return database;
}

Database::~Database() {
    // The v2 close lets statements outlive the `Database`: SQLite frees the connection once the
    // last of them is finalized.
    sqlite3_close_v2(connection_);
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(connection_);
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

Result<Statement> Database::PrepareText(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a `string_view` need not end in NUL. Only the first statement
    // of the text is compiled.
    if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        return Result<Statement>::Error(sqlite3_errmsg(connection_));
    }
    return Statement(statement);
}

std::int64_t Database::Changes() const {
    // Counts the rows of the latest INSERT, UPDATE or DELETE on this connection; other statements
    // leave the number as it was, so read it right after the change.
    return sqlite3_changes64(connection_);
}

}  // namespace files::sqlite
