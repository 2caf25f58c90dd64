#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include "platform/paths.h"

namespace sqlite {

namespace {

constexpr int kBusyWaitMs = 5000;

Status Error(sqlite3* connection, int code) {
    return Status::Error(connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code));
}

}  // namespace

Statement::~Statement() {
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
    return Status::Error(sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

// Fails for an index the statement has no parameter for, and while a run is under way: after Step
// the statement needs Reset before it takes new values.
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
            return Failure();
    }
}

Status Statement::Run() {
    return EachRow([] { return Status(); });
}

// SQLite repeats the error of a failed last Step here, so an error from Reset can mean that the
// earlier run failed; the statement is reset all the same.
Status Statement::Reset() {
    return sqlite3_reset(statement_) == SQLITE_OK ? Status() : Failure();
}

int Statement::ColumnCount() const {
    return sqlite3_column_count(statement_);
}

std::string Statement::ColumnName(int column) const {
    const char* name = sqlite3_column_name(statement_, column);
    return name != nullptr ? name : "";
}

ColumnType Statement::Type(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        default:
            return ColumnType::null;
    }
}

std::string Statement::Text(int column) const {
    // The text is asked for before its length: this call may convert the value, and the length
    // then counts the converted bytes. The integer 42 gives "42" and 2.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) {
        return {};
    }
    // By length: a NUL inside the text is kept.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::Integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

Result<std::string> Statement::NonNullText(int column) const {
    if (Type(column) == ColumnType::null) {
        return Result<std::string>::Error("column " + std::to_string(column) +
                                          " is NULL, not text");
    }
    return Text(column);
}

Result<std::int64_t> Statement::StrictInteger(int column) const {
    // The type is tested before the value is read, as a read may convert it. A text '12' is
    // refused here, while Integer would return 12.
    if (Type(column) != ColumnType::integer) {
        return Result<std::int64_t>::Error("column " + std::to_string(column) +
                                           " is not an integer");
    }
    return Integer(column);
}

// What a file from outside may make SQLite hold: its texts are names and
// hashes, its statements ours, its tables a few columns wide.
struct UntrustedLimit {
    int id;
    int value;
};
constexpr UntrustedLimit kUntrustedLimits[] = {
    {SQLITE_LIMIT_LENGTH, 1 << 20},
    {SQLITE_LIMIT_SQL_LENGTH, 100000},
    {SQLITE_LIMIT_COLUMN, 100},
    {SQLITE_LIMIT_ATTACHED, 0},
};

Result<Database> Database::Open(const std::filesystem::path& file, Mode mode) {
    const int flags = mode == Mode::readWriteCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                    : SQLITE_OPEN_READONLY;
    sqlite3* connection = nullptr;
    const int opened = sqlite3_open_v2(platform::Utf8(file).c_str(), &connection,
                                       flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    Database database;
    database.connection_ = connection;
    if (opened != SQLITE_OK) {
        return Error(connection, opened);
    }
    sqlite3_busy_timeout(connection, kBusyWaitMs);
    if (mode == Mode::readOnlyUntrusted) {
        sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        for (const UntrustedLimit& limit : kUntrustedLimits) {
            sqlite3_limit(connection, limit.id, limit.value);
        }
        if (Status plain = database.RefuseComputedColumns(); !plain) {
            return plain;
        }
    }
    return database;
}

Status Database::RefuseComputedColumns() {
    // "hidden" is 1 for a hidden column of a virtual table, 2 and 3 for
    // generated ones: values the file's own SQL makes up when read.
    Result<Statement> query = PrepareText(
        "SELECT s.name, x.name FROM sqlite_schema AS s, pragma_table_xinfo(s.name) AS x "
        "WHERE s.type = 'table' AND x.hidden <> 0");
    if (!query) {
        return query.status();
    }
    Result<bool> found = query->Step();
    if (!found) {
        return found.status();
    }
    if (*found) {
        return Status::Error("table " + query->Text(0) + " has a generated or hidden column " +
                             query->Text(1));
    }
    return {};
}

Database::~Database() {
    (void)Close();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        (void)Close();
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

Result<Statement> Database::PrepareText(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // Compiles only the first statement of the text; with no tail pointer passed, whatever follows
    // it is ignored without an error.
    if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        return Result<Statement>::Error(sqlite3_errmsg(connection_));
    }
    return Statement(statement);
}

Status Database::ExecuteScript(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
    if (code == SQLITE_OK) {
        return {};
    }
    Status failed = Status::Error(message != nullptr ? message : sqlite3_errstr(code));
    // The message is SQLite's allocation, released only after failed has been built from it.
    sqlite3_free(message);
    return failed;
}

bool Database::Busy() const {
    // The low byte is the primary code, so extended codes match too: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF is 5, SQLITE_BUSY.
    const int code = sqlite3_errcode(connection_) & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::int64_t Database::Changes() const {
    return sqlite3_changes64(connection_);
}

Status Database::Close() {
    if (connection_ == nullptr) {
        return {};
    }
    // With statements open, sqlite3_close refuses and leaves the connection in place, so its
    // message can still be read before the handle is given up.
    if (const int code = sqlite3_close(connection_); code != SQLITE_OK) {
        Status failed = Error(connection_, code);
        // Statements still open: the connection goes once the last of them does.
        sqlite3_close_v2(std::exchange(connection_, nullptr));
        return failed;
    }
    connection_ = nullptr;
    return {};
}

}  // namespace sqlite
