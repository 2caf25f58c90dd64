// Talking to the release gateway: the release record and the download of the
// release file, digested while it streams to disk.
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/config.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/http_client.h"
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
        path = config::HomeDir(name);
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

}  // namespace

Result<releaseInfo> fetchRelease(const std::string& address) {
    std::string body;
    bool tooLong = false;
    const Result<platform::HttpHead> head = platform::HttpGet(
        address,
        [&tooLong](const platform::HttpHead& answer) {
            tooLong = answer.contentLength && *answer.contentLength > kReleaseAnswerLimit;
            return answer.status == 200 && !tooLong;
        },
        [&body, &tooLong](std::string_view piece) {
            tooLong = piece.size() > kReleaseAnswerLimit - body.size();
            if (!tooLong) {
                body.append(piece);
            }
            return !tooLong;
        });
    if (tooLong && (!head || head->status == 200)) {
        return Result<releaseInfo>::Error("ответ шлюза длиннее " +
                                          std::to_string(kReleaseAnswerLimit) + " байт");
    }
    if (!head) {
        return head.status();
    }
    if (head->status == 404) {
        return releaseInfo{};
    }
    if (head->status != 200) {
        return statusError(head->status);
    }
    // The reader of config.json: the first value counts, the rest is not read.
    releaseInfo release;
    std::istringstream in(body);
    if (const Status read = json::ReadFirst(in, release); !read) {
        return read;
    }
    return release;
}

Result<downloadedFile> download(const std::string& address) {
    platform::Digest digest(platform::DigestKind::sha256);
    std::filesystem::path path;
    platform::OutputFile file;
    Status failed;
    const Result<platform::HttpHead> head = platform::HttpGet(
        address,
        [&](const platform::HttpHead& answer) {
            if (answer.status != 200) {
                return false;
            }
            Result<platform::OutputFile> created = createDownloadFile(path);
            if (!created) {
                failed = created.status();
                path.clear();
                return false;
            }
            file = std::move(*created);
            return true;
        },
        [&](std::string_view piece) {
            if (Status written = file.Write(piece); !written) {
                failed = written;
                return false;
            }
            digest.Update(piece);
            return true;
        });

    const auto discard = [&path] {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove(platform::SystemPath(path), ec);
        }
    };
    if (failed.ok() && !head) {
        failed = head.status();
    }
    if (!failed.ok()) {
        (void)file.Close();
        discard();
        return failed;
    }
    if (head->status != 200) {
        return statusError(head->status);
    }
    if (Status closed = file.Close(); !closed) {
        discard();
        return closed;
    }
    return downloadedFile{path, digest.FinishHex()};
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
