// The manifest: the request's addresses, the fetch of client.db into the data
// folder with its MD5, the reading of its rows, and the places of a row's file.
#include "download/manifest.h"

#include <sqlite3.h>

#include <charconv>

#include "config/config.h"
#include "main/log.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/paths.h"

namespace download {

Data resolveServer(const updateLinker& request) {
    if (request.List.empty() || request.Storage.empty()) {
        return Data{};
    }
    Data server;
    server.Enabled = request.Enabled.value_or(true);
    server.Storage = request.Storage;
    if (server.Storage.back() != '/') {
        server.Storage += '/';
    }
    server.List = request.List;
    server.L2App = request.L2App;
    return server;
}

std::filesystem::path LocalManifestPath() {
    return config::HomeDir(patchset::kManifestName);
}

Result<std::string> md5File(const std::filesystem::path& path) {
    platform::Digest md5(platform::DigestKind::md5);
    const Result<std::uint64_t> read = patchset::ReadBlocks(path, [&](std::string_view block) {
        md5.Update(block);
        return Status();
    });
    if (!read) {
        return read.status();
    }
    return md5.FinishHex();
}

std::string hashDBFile(std::string_view list, const platform::HttpOptions& options) {
    const std::filesystem::path local = LocalManifestPath();
    logging::Line(platform::Utf8(local));

    std::optional<patchset::ReplacementFile> copy;
    std::string failure;  // the log line of a failure after the answer arrived
    bool answered = false;
    const Result<platform::HttpHead> fetched = platform::HttpGet(
        list,
        [&](const platform::HttpHead& head) {
            answered = true;
            if (head.status != 200) {
                failure = "Error getting data: HTTP status " + std::to_string(head.status);
                return false;
            }
            Result<patchset::ReplacementFile> created =
                local.empty() ? Result<patchset::ReplacementFile>::Error("no data folder")
                              : patchset::ReplacementFile::Create(local);
            if (!created) {
                failure = "Error creating file: " + created.error();
                return false;
            }
            copy.emplace(std::move(*created));
            return true;
        },
        [&](std::string_view piece) {
            if (Status written = copy->Write(piece); !written) {
                failure = "Error copying data: " + written.error();
                return false;
            }
            return true;
        },
        options);
    if (!failure.empty()) {
        logging::Line(failure);
        return {};
    }
    if (!fetched) {
        logging::Line((answered ? "Error copying data: " : "Error getting data: ") +
                      fetched.error());
        return {};
    }
    if (Status committed = copy->Commit(); !committed) {
        logging::Line("Error creating file: " + committed.error());
        return {};
    }
    Result<std::string> hash = md5File(local);
    if (!hash) {
        logging::Line(hash.error());
        return {};
    }
    return *hash;
}

namespace {

class Database {
  public:
    ~Database() { sqlite3_close(db_); }
    sqlite3* db_ = nullptr;
};

class Query {
  public:
    ~Query() { sqlite3_finalize(statement_); }
    sqlite3_stmt* statement_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr
               ? std::string()
               : std::string(text,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

Status ReadRow(sqlite3_stmt* statement, dbClientInfo& row) {
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL ||
        sqlite3_column_type(statement, 2) == SQLITE_NULL) {
        return Status::Error("converting NULL to string is unsupported");
    }
    row.file = ColumnText(statement, 0);
    row.hash = ColumnText(statement, 2);
    switch (sqlite3_column_type(statement, 1)) {
        case SQLITE_INTEGER:
            row.size = sqlite3_column_int64(statement, 1);
            return {};
        case SQLITE_TEXT: {
            // A decimal text converts, as the column's affinity would have done.
            const std::string text = ColumnText(statement, 1);
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), row.size);
            if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
                return {};
            }
            return Status::Error("converting size " + logging::Quote(text) + " to int64");
        }
        default:
            return Status::Error("size of " + logging::Quote(row.file) + " is not an integer");
    }
}

Result<std::vector<dbClientInfo>> ReadRows(const std::filesystem::path& path) {
    Database database;
    if (sqlite3_open_v2(platform::Utf8(path).c_str(), &database.db_, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
        return Result<std::vector<dbClientInfo>>::Error(database.db_ ? sqlite3_errmsg(database.db_)
                                                                     : "out of memory");
    }
    sqlite3_busy_timeout(database.db_, 5000);
    // The manifest comes from a server: its schema gets no say in what our query runs.
    sqlite3_db_config(database.db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(database.db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(database.db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(database.db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);

    Query query;
    if (sqlite3_prepare_v2(database.db_, "SELECT * FROM clients", -1, &query.statement_, nullptr) !=
        SQLITE_OK) {
        return Result<std::vector<dbClientInfo>>::Error(sqlite3_errmsg(database.db_));
    }
    const int columns = sqlite3_column_count(query.statement_);
    if (columns != 3) {
        return Result<std::vector<dbClientInfo>>::Error("sql: expected " + std::to_string(columns) +
                                                        " destination arguments in Scan, not 3");
    }
    std::vector<dbClientInfo> rows;
    for (;;) {
        const int stepped = sqlite3_step(query.statement_);
        if (stepped == SQLITE_DONE) {
            return rows;
        }
        if (stepped != SQLITE_ROW) {
            return Result<std::vector<dbClientInfo>>::Error(sqlite3_errmsg(database.db_));
        }
        dbClientInfo row;
        if (Status read = ReadRow(query.statement_, row); !read) {
            return read;
        }
        rows.push_back(std::move(row));
    }
}

}  // namespace

std::vector<dbClientInfo> readDB() {
    Result<std::vector<dbClientInfo>> rows = ReadRows(LocalManifestPath());
    if (!rows) {
        logging::Line(rows.error());
        return {};
    }
    return std::move(*rows);
}

std::string RowLink(const Data& server, std::string_view file) {
    return server.Storage + std::string(file);
}

std::optional<std::string> DownloadPath(std::string_view dir, std::string_view file) {
    if (dir.empty() || file.empty() || file.find('\0') != std::string_view::npos ||
        file.find(':') != std::string_view::npos || file.front() == '/' || file.front() == '\\') {
        return std::nullopt;
    }
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = file.size();
        }
        const std::string_view element = file.substr(start, end - start);
        if (element == "..") {
            if (elements.empty()) {
                return std::nullopt;
            }
            elements.pop_back();
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        start = end + 1;
    }
    if (elements.empty()) {
        return std::nullopt;
    }
    std::string path(dir);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    for (const std::string_view element : elements) {
        path += '/';
        path += element;
    }
    return path;
}

bool comparisonHash(const std::filesystem::path& downloadPath, std::string_view hash) {
    return patchset::GetHash(downloadPath) == hash;
}

}  // namespace download
