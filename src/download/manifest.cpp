// The manifest: the request's addresses, the fetch of client.db into the data
// folder with its MD5 and its rows, and the link of a row's file.
#include "download/manifest.h"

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

std::optional<FetchedManifest> hashDBFile(std::string_view list,
                                          const platform::HttpOptions& options) {
    const std::filesystem::path local = LocalManifestPath();
    logging::Line(platform::Utf8(local));

    std::optional<patchset::ReplacementFile> copy;
    platform::Digest md5(platform::DigestKind::md5);
    std::uint64_t received = 0;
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
            if (head.contentLength && *head.contentLength > patchset::kManifestLimit) {
                failure = "Error getting data: the manifest is larger than " +
                          std::to_string(patchset::kManifestLimit) + " bytes";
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
            received += piece.size();
            if (received > patchset::kManifestLimit) {
                failure = "Error copying data: the manifest is larger than " +
                          std::to_string(patchset::kManifestLimit) + " bytes";
                return false;
            }
            if (Status written = copy->Write(piece); !written) {
                failure = "Error copying data: " + written.error();
                return false;
            }
            md5.Update(piece);
            return true;
        },
        options);
    if (!failure.empty()) {
        logging::Line(failure);
        return std::nullopt;
    }
    if (!fetched) {
        logging::Line((answered ? "Error copying data: " : "Error getting data: ") +
                      fetched.error());
        return std::nullopt;
    }
    if (!copy) {
        logging::Line("Error getting data: no answer");
        return std::nullopt;
    }
    if (Status closed = copy->Close(); !closed) {
        logging::Line("Error creating file: " + closed.error());
        return std::nullopt;
    }
    // Whatever answered is no manifest unless it reads as one: a maintenance
    // page, a cut-off file.
    Result<std::vector<dbClientInfo>> rows = patchset::ReadManifest(copy->temporaryPath());
    if (!rows) {
        logging::Line("Error reading the manifest: " + rows.error());
        return std::nullopt;
    }
    if (Status committed = copy->Commit(); !committed) {
        logging::Line("Error creating file: " + committed.error());
        return std::nullopt;
    }
    return FetchedManifest{md5.FinishHex(), std::move(*rows)};
}

std::string RowLink(const Data& server, std::string_view file) {
    return server.Storage + platform::EncodeUrlPath(file);
}

bool comparisonHash(const std::filesystem::path& downloadPath, std::string_view hash) {
    return patchset::GetHash(downloadPath) == hash;
}

}  // namespace download
