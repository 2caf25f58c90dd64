// SQLite connections and their prepared statements: each is closed on every
// way out, values are always bound as parameters (texts with their length, so
// a NUL inside a text survives) and every failure comes back with SQLite's own
// message. A connection and its statements belong to one thread at a time;
// separate connections to one file may be used from separate threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

enum class ColumnType { integer, real, text, blob, null };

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

    // Binds the values to parameters 1, 2, ... in order.
    template <class... Values>
    Status BindInOrder(const Values&... values) {
        int index = 0;
        Status bound;
        ((bound = bound ? Bind(++index, values) : bound), ...);
        return bound;
    }

    // Binds the values in order, runs the statement to its end and makes it
    // ready for the next values: one row of a prepared INSERT.
    template <class... Values>
    Status RunWith(const Values&... values) {
        if (Status bound = BindInOrder(values...); !bound) {
            return bound;
        }
        if (Status ran = Run(); !ran) {
            return ran;
        }
        return Reset();
    }

    // Advances to the next row: true for a row, false at the end.
    Result<bool> Step();
    // Steps through every row, calling `row()` (which returns a Status) for
    // each; the first failure, SQLite's or the row's, ends the walk.
    template <class Row>
    Status EachRow(Row&& row) {
        for (;;) {
            Result<bool> stepped = Step();
            if (!stepped) {
                return stepped.status();
            }
            if (!*stepped) {
                return {};
            }
            if (Status taken = row(); !taken) {
                return taken;
            }
        }
    }
    // Runs the statement to its end.
    Status Run();
    // Makes the statement ready to run again; its bound values stay.
    Status Reset();

    int ColumnCount() const;
    // The name a result column has in the statement (columns count from 0).
    std::string ColumnName(int column) const;
    // Columns of the current row count from 0.
    ColumnType Type(int column) const;
    // NULL reads as empty or 0; other values as SQLite converts them.
    std::string Text(int column) const;
    std::int64_t Integer(int column) const;
    // The checked reads: any value but NULL as text; only an integer as one.
    Result<std::string> NonNullText(int column) const;
    Result<std::int64_t> StrictInteger(int column) const;

  private:
    friend class Database;
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    Status Failure() const;
    sqlite3_stmt* statement_ = nullptr;
};

class Database {
  public:
    enum class Mode {
        readWriteCreate,  // read and write, creating the file when missing
        readOnly,
        // Read-only for a file from outside: its schema gets no say in what a
        // query runs (defensive, untrusted schema, no views, no triggers), a
        // table with generated or hidden columns is refused at the opening,
        // and texts, statements, columns and attachments are limited.
        readOnlyUntrusted,
    };

    // Opens the database file; a busy database is waited for up to 5000 ms
    // per statement.
    static Result<Database> Open(const std::filesystem::path& file, Mode mode);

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
        if (Status bound = statement->BindInOrder(values...); !bound) {
            return bound;
        }
        return statement;
    }

    // Runs one statement with its parameters to its end; transactions are
    // begun and ended this way too ("BEGIN IMMEDIATE", "COMMIT", "ROLLBACK").
    template <class... Values>
    Status Execute(std::string_view sql, const Values&... values) {
        Result<Statement> statement = Prepare(sql, values...);
        return statement ? statement->Run() : statement.status();
    }

    // Runs every statement of a text that takes no parameters.
    Status ExecuteScript(const std::string& sql);

    // True when this connection's last failure was another connection
    // holding the database (SQLITE_BUSY or SQLITE_LOCKED) past the wait.
    bool Busy() const;

    // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
    std::int64_t Changes() const;

    // Closes now, telling whether everything written was closed cleanly;
    // the destructor closes as well, without telling.
    Status Close();

  private:
    Result<Statement> PrepareText(std::string_view sql);
    Status RefuseComputedColumns();
    sqlite3* connection_ = nullptr;
};

}  // namespace sqlite
