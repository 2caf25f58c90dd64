// A small owner of one SQLite connection and its prepared statements, enough
// for writing and reading a manifest. One object per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace generation {

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Status Bind(int index, std::string_view text);
    Status Bind(int index, std::int64_t number);
    // One step; true while a row is ready, false when done.
    Result<bool> Step();
    Status Reset();
    int ColumnCount() const;
    // The column as text (any value but NULL), or as an integer (only an integer).
    Result<std::string> Text(int column) const;
    Result<std::int64_t> Integer(int column) const;

  private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Status Failed(int code) const;
    sqlite3* db_;
    sqlite3_stmt* statement_;
};

class Database {
  public:
    enum class Mode { readOnly, create };
    // Opens (or, in create mode, creates) the database at `path`, with a busy
    // wait of 5000 ms.
    static Result<Database> Open(const std::filesystem::path& path, Mode mode);
    Database(Database&& other) noexcept;
    Database& operator=(Database&&) = delete;
    ~Database();

    Status Execute(const std::string& sql);
    Result<Statement> Prepare(std::string_view sql);
    Status Close();

  private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace generation
