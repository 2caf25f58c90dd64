// A small owner of SQLite connections and statements: each is closed on every
// way out, values are always bound as parameters (texts with their length).
// A connection and its statements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace files::sqlite {

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in the statement's text.
    Status Bind(int index, std::string_view text);
    Status Bind(int index, std::int64_t number);

    // Advances to the next row: true for a row, false at the end.
    Result<bool> Step();
    // Runs the statement to its end.
    Status Run();

    // Columns of the current row, counted from 0. NULL reads as empty or 0.
    std::string Text(int column) const;
    std::int64_t Integer(int column) const;

  private:
    friend class Database;
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    Status Failure() const;
    sqlite3_stmt* statement_ = nullptr;
};

class Database {
  public:
    // Opens (creating when missing) the database file; a busy database is
    // waited for up to `busyWaitMs` per statement.
    static Result<Database> Open(const std::filesystem::path& file, int busyWaitMs = 5000);

    Database() = default;
    ~Database();
    Database(Database&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A statement with its parameters bound in order.
    template <class... Values>
    Result<Statement> Prepare(std::string_view sql, const Values&... values) {
        Result<Statement> statement = PrepareText(sql);
        if (!statement) {
            return statement;
        }
        int index = 0;
        Status bound;
        ((bound = bound ? statement->Bind(++index, values) : bound), ...);
        if (!bound) {
            return bound;
        }
        return statement;
    }

    // Runs one statement with its parameters to its end.
    template <class... Values>
    Status Execute(std::string_view sql, const Values&... values) {
        Result<Statement> statement = Prepare(sql, values...);
        return statement ? statement->Run() : statement.status();
    }

    // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
    std::int64_t Changes() const;

  private:
    Result<Statement> PrepareText(std::string_view sql);
    sqlite3* connection_ = nullptr;
};

}  // namespace files::sqlite
