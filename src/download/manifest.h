// The patch set as the update sees it: the update request and the server
// addresses it names, the manifest (fetched into the data folder, hashed with
// MD5, read row by row), and where a row's file comes from.
// Internal to the download module. Stateless apart from the local manifest
// copy, which only the one run under way writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fetch/fetch.h"
#include "json/json.h"
#include "patchset/patchset.h"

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
using dbClientInfo = patchset::Client;

// The local copy of the last fetched manifest: "client.db" in the data folder.
std::filesystem::path LocalManifestPath();

// A fetched manifest: its MD5 and its rows.
struct FetchedManifest {
    std::string hash;
    std::vector<dbClientInfo> rows;
};

// Fetches the manifest at `list` (retried as `fetch::Fetch` retries, never
// resumed) and reads it; none on any failure (logged): no answer, an answer
// other than 200, more than `patchset::kManifestLimit`
// bytes, or a body that is no manifest (`patchset::ReadManifest`). The MD5 is
// taken while the body is written. Only a manifest that reads replaces the
// local copy, and it replaces it whole. `checkBeforeReading`, when given, is
// asked about the whole fetched file before SQLite opens it; its refusal is
// logged and fails the fetch too.
using ManifestCheck = std::function<Status(const std::filesystem::path& file)>;
std::optional<FetchedManifest> hashDBFile(std::string_view list, const fetch::Options& options,
                                          const ManifestCheck& checkBeforeReading = {});

// The link of a row: the storage address followed by the file value with each
// of its "/"-separated segments percent-encoded.
std::string RowLink(const Data& server, std::string_view file);

// True when the file hash of the local file that `downloadPath` stands for
// (without a final ".gzip") equals `hash`.
bool comparisonHash(const std::filesystem::path& downloadPath, std::string_view hash);

}  // namespace download
