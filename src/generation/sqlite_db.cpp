// The SQLite owner: every failure comes back with SQLite's own message.
#include "generation/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

#include "platform/paths.h"

namespace generation {

namespace {

constexpr int kBusyWaitMs = 5000;

Status Error(sqlite3* db, int code) {
    return Status::Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Status Statement::Failed(int code) const {
    return Error(db_, code);
}

Status Statement::Bind(int index, std::string_view text) {
    const int code = sqlite3_bind_text(statement_, index, text.data(),
                                       static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return code == SQLITE_OK ? Status() : Failed(code);
}

Status Statement::Bind(int index, std::int64_t number) {
    const int code = sqlite3_bind_int64(statement_, index, number);
    return code == SQLITE_OK ? Status() : Failed(code);
}

Result<bool> Statement::Step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    return Failed(code);
}

Status Statement::Reset() {
    const int code = sqlite3_reset(statement_);
    return code == SQLITE_OK ? Status() : Failed(code);
}

int Statement::ColumnCount() const {
    return sqlite3_column_count(statement_);
}

Result<std::string> Statement::Text(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return Result<std::string>::Error("column " + std::to_string(column) +
                                          " is NULL, not text");
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::int64_t> Statement::Integer(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
        return Result<std::int64_t>::Error("column " + std::to_string(column) +
                                           " is not an integer");
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<Database> Database::Open(const std::filesystem::path& path, Mode mode) {
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int code =
        sqlite3_open_v2(platform::Utf8(path).c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
        Status failed = Error(db, code);
        sqlite3_close(db);
        return failed;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database::~Database() {
    (void)Close();
}

Status Database::Execute(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (code == SQLITE_OK) {
        return {};
    }
    Status failed = Status::Error(message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return failed;
}

Result<Statement> Database::Prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int code =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK) {
        return Error(db_, code);
    }
    return Statement(db_, statement);
}

Status Database::Close() {
    if (db_ == nullptr) {
        return {};
    }
    const int code = sqlite3_close(db_);
    if (code != SQLITE_OK) {
        Status failed = Error(db_, code);
        sqlite3_close_v2(std::exchange(db_, nullptr));
        return failed;
    }
    db_ = nullptr;
    return {};
}

}  // namespace generation
