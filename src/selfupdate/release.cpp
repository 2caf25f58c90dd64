// Talking to the release gateway: the release record and the download of the
// release file (bounded, stoppable and retried as every fetch is), digested
// while it streams to disk.
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "datafolder/datafolder.h"
#include "fetch/fetch.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "selfupdate/check.h"

namespace selfupdate {

namespace {

// A new, owner-only file "Launcher_<random>" in the data folder; never one
// that exists already.
Result<platform::OutputFile> createDownloadFile(std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789abcdef";
    Result<platform::OutputFile> file = Status::Error("no free name for the download");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "Launcher_";
        for (std::uint32_t bits = platform::RandomUint32(), i = 0; i < 8; ++i, bits >>= 4) {
            name += hex[bits & 0xF];
        }
        name += platform::ExecutableSuffix();
        path = datafolder::HomeDir(name);
        if (path.empty()) {
            return Status::Error("the data folder is not available");
        }
        file = platform::CreateNewFile(path, 0600);
        std::error_code ec;
        if (file || !std::filesystem::exists(platform::SystemPath(path), ec)) {
            break;
        }
    }
    return file;
}

// The release file on its way into a new private file, digested as it is
// written; every attempt starts a file of its own.
class ReleaseSink : public fetch::Sink {
  public:
    ~ReleaseSink() override { Drop(); }

    std::uint64_t heldBytes() const override { return 0; }
    std::string heldValidator() const override { return {}; }
    Status Restart(const platform::HttpHead&) override {
        Drop();
        Result<platform::OutputFile> created = createDownloadFile(path_);
        if (!created) {
            path_.clear();
            return created.status();
        }
        file_ = std::move(*created);
        digest_ = std::make_unique<platform::Digest>(platform::DigestKind::sha256);
        return {};
    }
    Status Continue(const platform::HttpHead&) override {
        return Status::Error("a range nobody asked for");
    }
    Status Write(std::string_view piece) override {
        if (Status written = file_.Write(piece); !written) {
            return written;
        }
        digest_->Update(piece);
        return {};
    }
    void Drop() override {
        (void)file_.Close();
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(platform::SystemPath(path_), ec);
            path_.clear();
        }
    }

    // The finished file, which the sink then no longer removes.
    Result<downloadedFile> Finish() {
        if (Status closed = file_.Close(); !closed) {
            Drop();
            return closed;
        }
        downloadedFile done{path_, digest_->FinishHex()};
        path_.clear();
        return done;
    }

  private:
    std::filesystem::path path_;
    platform::OutputFile file_;
    std::unique_ptr<platform::Digest> digest_;
};

}  // namespace

Result<releaseInfo> fetchRelease(const std::string& address, const std::function<bool()>& stop) {
    fetch::StringSink body;
    fetch::Options options;
    options.limit = kReleaseAnswerLimit;
    options.stop = stop;
    // A failed check is tried again at the next tick, not within this one.
    options.retry.attempts = 1;
    const fetch::Fetched fetched = fetch::Fetch(address, body, options);
    switch (fetched.outcome) {
        case fetch::Outcome::done:
            break;
        case fetch::Outcome::tooLarge:
            return Result<releaseInfo>::Error("ответ шлюза длиннее " +
                                              std::to_string(kReleaseAnswerLimit) + " байт");
        case fetch::Outcome::refused:
            if (fetched.status == 404) {
                return releaseInfo{};
            }
            return statusError(fetched.status);
        default:
            return Result<releaseInfo>::Error(fetched.error);
    }
    // The reader of config.json: the first value counts, the rest is not read.
    releaseInfo release;
    std::istringstream in(body.body());
    if (const Status read = json::ReadFirst(in, release); !read) {
        return read;
    }
    return release;
}

Result<downloadedFile> download(const std::string& address, const std::function<bool()>& stop) {
    ReleaseSink sink;
    fetch::Options options;
    options.limit = kReleaseFileLimit;
    options.stop = stop;
    const fetch::Fetched fetched = fetch::Fetch(address, sink, options);
    switch (fetched.outcome) {
        case fetch::Outcome::done:
            return sink.Finish();
        case fetch::Outcome::refused:
            return statusError(fetched.status);
        default:
            return Result<downloadedFile>::Error(fetched.error);
    }
}

Result<std::string> fileSHA256(const std::filesystem::path& path) {
    std::ifstream in(platform::SystemPath(path), std::ios::binary);
    if (!in) {
        return Result<std::string>::Error("open " + platform::Utf8(path) + ": cannot read");
    }
    platform::Digest digest(platform::DigestKind::sha256);
    std::string buffer(64 * 1024, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) {
        return Result<std::string>::Error("read " + platform::Utf8(path) + ": failed");
    }
    return digest.FinishHex();
}

}  // namespace selfupdate
