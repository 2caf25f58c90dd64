// The manifest: the request's addresses, the fetch of client.db into the data
// folder with its MD5 and its rows, and the link of a row's file.
#include "download/manifest.h"

#include <memory>

#include "datafolder/datafolder.h"
#include "download/run_state.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/paths.h"

namespace download {

// Returns a default Data, with Enabled false, when either address is empty, even if the request
// says enabled. Otherwise a missing enabled field counts as true, and an explicit false still
// leaves the addresses filled in.
Data resolveServer(const updateLinker& request) {
    if (request.List.empty() || request.Storage.empty()) {
        return Data{};
    }
    Data server;
    server.Enabled = request.Enabled.value_or(true);
    server.Storage = request.Storage;
    // RowLink joins by plain concatenation, so the slash is added here: "base/files" becomes
    // "base/files/", while "base/files/" stays as it is. The check above guarantees that back()
    // has a character to read.
    if (server.Storage.back() != '/') {
        server.Storage += '/';
    }
    server.List = request.List;
    server.L2App = request.L2App;
    return server;
}

std::filesystem::path LocalManifestPath() {
    return datafolder::HomeDir(patchset::kManifestName);
}

namespace {

// The manifest's body on its way into a replacement of the local copy, its
// MD5 taken while it is written.
class ManifestSink : public fetch::Sink {
  public:
    explicit ManifestSink(std::filesystem::path local) : local_(std::move(local)) {}

    // Zero held bytes and an empty validator offer the fetch nothing to resume from, so each
    // attempt begins in Restart and Continue is an error.
    std::uint64_t heldBytes() const override { return 0; }
    std::string heldValidator() const override { return {}; }
    // Begins an attempt with a new replacement file and a new digest, so bytes of a failed attempt
    // enter neither. It must succeed before Write or md5 is called, since both dereference what it
    // creates.
    Status Restart(const platform::HttpHead&) override {
        Drop();
        Result<patchset::ReplacementFile> created =
            local_.empty() ? Result<patchset::ReplacementFile>::Error("no data folder")
                           : patchset::ReplacementFile::Create(local_);
        if (!created) {
            return Status::Error("Error creating file: " + created.error());
        }
        copy_.emplace(std::move(*created));
        md5_ = std::make_unique<platform::Digest>(platform::DigestKind::md5);
        return {};
    }
    Status Continue(const platform::HttpHead&) override {
        return Status::Error("Error getting data: a range nobody asked for");
    }
    // The digest is updated only after the piece has been written, so it covers exactly the bytes
    // the copy accepted.
    Status Write(std::string_view piece) override {
        if (Status written = copy_->Write(piece); !written) {
            return Status::Error("Error copying data: " + written.error());
        }
        md5_->Update(piece);
        return {};
    }
    void Drop() override { copy_.reset(); }

    std::optional<patchset::ReplacementFile>& copy() { return copy_; }
    // Finishes the digest, so it is called once, after the last Write.
    std::string md5() { return md5_->FinishHex(); }

  private:
    std::filesystem::path local_;
    std::optional<patchset::ReplacementFile> copy_;
    std::unique_ptr<platform::Digest> md5_;
};

}  // namespace

std::optional<FetchedManifest> hashDBFile(std::string_view list, const fetch::Options& options,
                                          const ManifestCheck& checkBeforeReading) {
    const std::filesystem::path local = LocalManifestPath();
    logging::Line(platform::Utf8(local));

    ManifestSink sink(local);
    fetch::Options manifestOptions = options;
    manifestOptions.limit = patchset::kManifestLimit;
    const fetch::Fetched fetched = fetch::Fetch(list, sink, manifestOptions);
    switch (fetched.outcome) {
        case fetch::Outcome::done:
            break;
        case fetch::Outcome::writeFailed:
            logging::Line(fetched.error);
            return std::nullopt;
        case fetch::Outcome::cut:
            logging::Line("Error copying data: " + fetched.error);
            return std::nullopt;
        default:
            logging::Line("Error getting data: " + fetched.error);
            return std::nullopt;
    }
    std::optional<patchset::ReplacementFile>& copy = sink.copy();
    if (Status closed = copy->Close(); !closed) {
        logging::Line("Error creating file: " + closed.error());
        return std::nullopt;
    }
    if (checkBeforeReading) {
        if (Status checked = checkBeforeReading(copy->temporaryPath()); !checked) {
            logging::Line("Error checking the manifest: " + checked.error());
            return std::nullopt;
        }
    }
    // Whatever answered is no manifest unless it reads as one: a maintenance
    // page, a cut-off file.
    Result<patchset::ManifestRows> rows = patchset::ReadManifestRows(copy->temporaryPath());
    if (!rows) {
        logging::Line("Error reading the manifest: " + rows.error());
        return std::nullopt;
    }
    if (Status committed = copy->Commit(); !committed) {
        logging::Line("Error creating file: " + committed.error());
        return std::nullopt;
    }
    return FetchedManifest{sink.md5(), std::move(*rows)};
}

// Needs a Storage that ends with a slash, as resolveServer leaves it: "files/" and "a b/c.txt"
// give "files/a%20b/c.txt".
std::string RowLink(const Data& server, std::string_view file) {
    return server.Storage + platform::EncodeUrlPath(file);
}

bool comparisonHash(patchset::BlockReader& reader, const std::filesystem::path& downloadPath,
                    std::string_view hash) {
    // A large file is read with the stop asked at every block.
    patchset::FileHasher hasher;
    const Result<std::uint64_t> read = reader.Read(
        patchset::RemoveGzipSuffix(downloadPath),
        [&](std::string_view bytes) {
            hasher.Update(bytes);
            return Status();
        },
        stopRequested);
    return (read ? hasher.Text() : std::string(patchset::kNoHash)) == hash;
}

}  // namespace download
