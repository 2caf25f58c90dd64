// The patch set as the update sees it: the update request and the server
// addresses it names, the manifest (fetched into the data folder, hashed with
// MD5, read row by row), and where a row's file comes from and goes to.
// Internal to the download module. Stateless apart from the local manifest
// copy, which only the one run under way writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "platform/http_client.h"

namespace download {

// The "start_client_update" request.
struct updateLinker {
    std::string UID;  // not used
    std::int64_t UpdateDirID = 0;
    std::string List;     // manifest address
    std::string Storage;  // base address of the published files
    std::string L2App;    // not used
    std::optional<bool> Enabled;
};
constexpr auto jsonFields(const updateLinker*) {
    return std::tuple{json::field("uid", &updateLinker::UID),
                      json::field("updateDirID", &updateLinker::UpdateDirID),
                      json::field("list", &updateLinker::List),
                      json::field("storage", &updateLinker::Storage),
                      json::field("l2app", &updateLinker::L2App),
                      json::field("enabled", &updateLinker::Enabled)};
}

// The server addresses of one request.
struct Data {
    std::string List;
    std::string Storage;  // ends with "/" whenever Enabled
    std::string L2App;
    bool Enabled = false;
};

Data resolveServer(const updateLinker& request);

// One manifest row.
struct dbClientInfo {
    std::string file;
    std::int64_t size = 0;
    std::string hash;
};

// The local copy of the last fetched manifest: "client.db" in the data folder.
std::filesystem::path LocalManifestPath();

// The MD5 of a file as 32 lower-case hex digits.
Result<std::string> md5File(const std::filesystem::path& path);

// Fetches the manifest at `list` into the local copy and returns its MD5; the
// empty text on any failure (logged), an answer other than 200 included. The
// copy is replaced whole or not at all.
std::string hashDBFile(std::string_view list, const platform::HttpOptions& options);

// The rows of the local copy in the order "SELECT * FROM clients" gives them;
// empty (and the error logged) when the database, the table or any row can't
// be read as (text, integer, text).
std::vector<dbClientInfo> readDB();

// The link of a row: the storage address followed by the file value.
std::string RowLink(const Data& server, std::string_view file);

// Where a row's file is downloaded to: the client folder `dir` ("/" as
// separator) joined with the row's file value, cleaned, as UTF-8 text with
// "/". None when the file value would leave the client folder: ".." climbing
// out (with "\" counted as a separator too), an absolute value, a drive, a ":"
// anywhere, a NUL, or nothing left to name a file.
std::optional<std::string> DownloadPath(std::string_view dir, std::string_view file);

// True when the file hash of the local file that `downloadPath` stands for
// (without a final ".gzip") equals `hash`.
bool comparisonHash(const std::filesystem::path& downloadPath, std::string_view hash);

}  // namespace download
