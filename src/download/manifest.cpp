// The manifest: the request's addresses, the fetch of client.db into the data
// folder with its MD5, the reading of its rows, and the places of a row's file.
#include "download/manifest.h"

#include <charconv>

#include "config/config.h"
#include "main/log.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"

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

Status ReadRow(const sqlite::Statement& statement, dbClientInfo& row) {
    if (statement.Type(0) == sqlite::ColumnType::null ||
        statement.Type(2) == sqlite::ColumnType::null) {
        return Status::Error("converting NULL to string is unsupported");
    }
    row.file = statement.Text(0);
    row.hash = statement.Text(2);
    switch (statement.Type(1)) {
        case sqlite::ColumnType::integer:
            row.size = statement.Integer(1);
            return {};
        case sqlite::ColumnType::text: {
            // A decimal text converts, as the column's affinity would have done.
            const std::string text = statement.Text(1);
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
    // The manifest comes from a server: its schema gets no say in what our query runs.
    Result<sqlite::Database> database =
        sqlite::Database::Open(path, sqlite::Database::Mode::readOnlyUntrusted);
    if (!database) {
        return database.status();
    }
    Result<sqlite::Statement> query = database->Prepare("SELECT * FROM clients");
    if (!query) {
        return query.status();
    }
    const int columns = query->ColumnCount();
    if (columns != 3) {
        return Result<std::vector<dbClientInfo>>::Error("sql: expected " + std::to_string(columns) +
                                                        " destination arguments in Scan, not 3");
    }
    std::vector<dbClientInfo> rows;
    for (;;) {
        Result<bool> stepped = query->Step();
        if (!stepped) {
            return stepped.status();
        }
        if (!*stepped) {
            return rows;
        }
        dbClientInfo row;
        if (Status read = ReadRow(*query, row); !read) {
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
    // A compressed entry unpacks to its name without ".gzip": that must still
    // name a file ("a/..gzip" would unpack onto the folder "a/.").
    if (const std::string final = patchset::RemoveGzipSuffix(elements.back());
        final.empty() || final == "." || final == "..") {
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
