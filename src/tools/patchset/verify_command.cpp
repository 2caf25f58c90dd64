// "patchset verify": what an update of a client folder would fetch from a
// manifest given as a file or as an http(s) address, and with a key whether a
// launcher built with it would take the manifest's signature; changes nothing.
#include <chrono>
#include <fstream>
#include <optional>

#include "generation/generation.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "signature/signature.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

namespace {

constexpr std::string_view kVerifyHelp =
    "Usage: patchset verify [--jobs N] [--key FILE] CLIENT_DIR MANIFEST\n"
    "       patchset verify [--jobs N] [--key FILE] ADDRESS\n"
    "\n"
    "Compares CLIENT_DIR with a patch set's manifest the way the launcher's update\n"
    "does (the hash of every file the manifest names) and lists each file an update\n"
    "would fetch, with the reason: \"missing\" or \"different\". MANIFEST is the path\n"
    "of a client.db or its http:// or https:// address. Nothing is changed.\n"
    "\n"
    "Then tells what those files come to: whole, and with delta updates, which take\n"
    "the pieces of a file published in pieces that its local copy already has from\n"
    "there and fetch only the rest (a \"delta\" line for each such file, with the\n"
    "bytes of the published file it fetches and in how many ranges), and in how\n"
    "many requests: the small files that lie in packs come as one range per run of\n"
    "neighbouring members, every other file in a request of its own.\n"
    "\n"
    "With ADDRESS alone (the http:// or https:// address of a client.db), checks\n"
    "every host of the patch set instead of a folder: the manifest's folder and\n"
    "each mirror its table \"mirrors\" lists, one \"host\" line each: whether it\n"
    "answers, how many of its published files differ from the manifest (each is\n"
    "fetched whole and hashed), and the time to the first byte of its client.db.\n"
    "\n"
    "With --key, first checks the manifest's signature as a launcher built with that\n"
    "key does: MANIFEST followed by \".minisig\" must be a minisign signature of the\n"
    "manifest by the key in minisign's default form, with a trusted comment of\n"
    "\"sequence=N\" and optionally \"expires=T\" (not yet passed) and \"set=NAME\",\n"
    "and the manifest must list the SHA-256 of every file. Prints the pairs.\n"
    "\n"
    "Options:\n"
    "  -j, --jobs N  files hashed at once (default: the logical processors)\n"
    "  --key FILE    the patch set public key (a minisign .pub file)\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 when the folder is in line with the manifest (with ADDRESS:\n"
    "every host serves every file), 1 when an update would fetch something (a host\n"
    "does not), 2 on bad usage, when the manifest can't be read or its signature\n"
    "does not hold.\n";

// A signature file longer than this is no signature.
constexpr std::size_t kSignatureLimit = 64 * 1024;

// A fetched manifest in the temporary folder, removed with this object.
class FetchedManifest {
  public:
    // An empty path means that no file was created and there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~FetchedManifest() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    // Creates the file first and then streams the body into it piece by piece, so the manifest is
    // never held whole in memory. After any failure past the creation `path_` stays set, and the
    // destructor removes the partial file.
    Status Fetch(const std::string& url) {
        // The random number keeps runs at the same time from choosing the same name.
        path_ = platform::TempFolder() /
                platform::PathFromUtf8("patchset-manifest-" +
                                       std::to_string(platform::RandomUint32()) + ".db");
        Result<platform::OutputFile> file = platform::CreateNewFile(path_, 0600);
        if (!file) {
            // Forgets the name, so that the destructor doesn't remove a file this object did not
            // create.
            path_.clear();
            return file.status();
        }
        int status = 0;
        Status written;
        Result<platform::HttpHead> head = platform::HttpGet(
            url,
            [&](const platform::HttpHead& received) {
                // Kept outside the callback because the checks after the transfer need the status
                // to report a refusal.
                status = received.status;
                return status == 200;
            },
            [&](std::string_view piece) {
                written = file->Write(piece);
                return written.ok();
            });
        // The file is closed whatever the transfer gave, since later steps open it again by its
        // path. A close error counts only when the writes succeeded, so the first error is the one
        // reported.
        if (Status closed = file->Close(); written && !closed) {
            written = closed;
        }
        // Comes before the test of `head`: a failed write makes the callback stop the transfer,
        // and the write error is the cause worth telling.
        if (!written) {
            return written;
        }
        if (!head) {
            return head.status();
        }
        if (status != 200) {
            return Status::Error("the server answered with status " + std::to_string(status));
        }
        return {};
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Reads both the key file and a local signature file. An empty file gives an empty text and no
// error here; the parsers get to judge it.
Result<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Result<std::string>::Error("cannot open " + platform::Utf8(path));
    }
    // One byte more than the limit tells a file of exactly 65536 bytes, which passes, from a
    // longer one, which fills the buffer and is refused.
    std::string text(kSignatureLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end of a short file sets the stream's fail and eof bits, which is the normal
    // case here; only `bad` stands for a real read error.
    if (in.bad()) {
        return Result<std::string>::Error("cannot read " + platform::Utf8(path));
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kSignatureLimit) {
        return Result<std::string>::Error(platform::Utf8(path) + " is too long");
    }
    return text;
}

// The text of the signature beside MANIFEST: MANIFEST followed by ".minisig".
Result<std::string> SignatureText(const std::string& manifest) {
    const std::string address = manifest + ".minisig";
    if (!IsWebAddress(manifest)) {
        return ReadSmallFile(platform::PathFromUtf8(address));
    }
    std::string text;
    int status = 0;
    const Result<platform::HttpHead> head = platform::HttpGet(
        address,
        [&](const platform::HttpHead& received) {
            status = received.status;
            return status == 200;
        },
        [&](std::string_view piece) {
            // Appends before testing the length, so the text ends up longer than the limit when
            // the answer is too long. That is how the check after the transfer recognizes it.
            text.append(piece);
            return text.size() <= kSignatureLimit;
        });
    // Tested before `head`, because the callback itself broke off the transfer and "too long" is
    // the real reason.
    if (text.size() > kSignatureLimit) {
        return Result<std::string>::Error(RedactUrl(address) + " is too long");
    }
    if (!head) {
        return Result<std::string>::Error(RedactUrl(address) + ": " + head.error());
    }
    if (status != 200) {
        return Result<std::string>::Error(
            RedactUrl(address) + ": the server answered with status " + std::to_string(status));
    }
    return text;
}

// The launcher's checks of a signed manifest, before anything reads it: the
// signer, the trusted comment (its pairs, the time it expires), the bytes,
// and a SHA-256 for every row. Gives the line to report, with every pair of
// the comment.
Result<std::string> CheckSignature(const std::string& keyFile, const std::string& manifest,
                                   const std::filesystem::path& manifestFile) {
    const Result<std::string> keyText = ReadSmallFile(platform::PathFromUtf8(keyFile));
    if (!keyText) {
        return keyText.status();
    }
    const Result<signature::PublicKey> key = signature::ParsePublicKey(*keyText);
    if (!key) {
        return Result<std::string>::Error(keyFile + ": " + key.error());
    }
    const signature::KeySet keys{*key};
    const Result<std::string> text = SignatureText(manifest);
    if (!text) {
        return text.status();
    }
    const Result<signature::Signature> parsed = signature::ParseSignature(*text);
    if (!parsed) {
        return parsed.status();
    }
    const Result<std::string> comment = signature::TrustedComment(*parsed, keys);
    if (!comment) {
        return comment.status();
    }
    const Result<signature::CommentFields> fields =
        signature::ReadTrustedComment(*comment, signature::Signed::patchSet);
    if (!fields) {
        return fields.status();
    }
    if (const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        fields->expires && (now < 0 || static_cast<std::uint64_t>(now) >= *fields->expires)) {
        return Result<std::string>::Error("the patch set expired at " +
                                          std::to_string(*fields->expires) + " (now " +
                                          std::to_string(now) + ")");
    }
    if (Status verified = signature::VerifyFile(manifestFile, *parsed, keys); !verified) {
        return verified;
    }
    if (Result<patchset::FileDigests> digests = patchset::ReadFileDigests(manifestFile); !digests) {
        return digests.status();
    }
    std::string line = "signed: key " + signature::KeyIdText(key->id);
    for (const signature::CommentPair& pair : fields->pairs) {
        line += ", " + pair.name + "=" + pair.value;
    }
    return line + "\n";
}

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
    const Arguments parsed = ParseArguments("verify", arguments);
    if (parsed.help) {
        Print(kVerifyHelp);
        return kSuccess;
    }
    if (!parsed.error.empty()) {
        PrintError(parsed.error);
        return kTrouble;
    }
    const bool hostsOnly = parsed.positional.size() == 1 && IsWebAddress(parsed.positional[0]);
    if (parsed.positional.size() != 2 && !hostsOnly) {
        PrintError(
            "patchset verify: expected CLIENT_DIR and MANIFEST, or ADDRESS (see patchset verify "
            "--help)");
        return kTrouble;
    }
    const std::filesystem::path client =
        hostsOnly ? std::filesystem::path() : platform::PathFromUtf8(parsed.positional[0]);
    const std::string& manifest = parsed.positional.back();
    std::error_code ec;
    if (!hostsOnly && !std::filesystem::is_directory(client, ec)) {
        PrintError("patchset verify: CLIENT_DIR " + parsed.positional[0] + " is not a folder");
        return kTrouble;
    }

    FetchedManifest fetched;
    std::filesystem::path manifestFile = platform::PathFromUtf8(manifest);
    if (IsWebAddress(manifest)) {
        if (Status got = fetched.Fetch(manifest); !got) {
            PrintError("patchset verify: cannot fetch " + RedactUrl(manifest) + ": " + got.error());
            return kTrouble;
        }
        manifestFile = fetched.path();
    }
    std::string report;
    if (!parsed.key.empty()) {
        const Result<std::string> signedBy = CheckSignature(parsed.key, manifest, manifestFile);
        if (!signedBy) {
            PrintError("patchset verify: the signature of " + RedactUrl(manifest) +
                       " does not hold: " + signedBy.error());
            return kTrouble;
        }
        report += *signedBy;
    }
    if (hostsOnly) {
        bool allServe = false;
        report += HostsReport(manifest, manifestFile, parsed.jobs, allServe);
        Print(report);
        return allServe ? kSuccess : kFailed;
    }
    Result<generation::Check> check = generation::Verify(client, manifestFile, parsed.jobs);
    if (!check) {
        PrintError("patchset verify: cannot read the manifest " + RedactUrl(manifest) + ": " +
                   check.error());
        return kTrouble;
    }
    for (const generation::Difference& difference : check->differences) {
        report += difference.why == generation::Reason::missing ? "missing    " : "different  ";
        report += difference.File + "\n";
    }
    for (const std::string& file : check->unsafe) {
        report += "skipped    " + file + " (an unsafe name; an update ignores it)\n";
    }
    if (check->differences.empty()) {
        report += "in line: all " +
                  std::to_string(check->rows - static_cast<std::int64_t>(check->unsafe.size())) +
                  " files match the manifest\n";
    } else {
        report += std::to_string(check->differences.size()) + " of " + std::to_string(check->rows) +
                  " files would be fetched\n";
    }
    report += FetchSizesReport(client, manifest, manifestFile, check->differences, parsed.jobs);
    Print(report);
    return check->differences.empty() ? kSuccess : kFailed;
}

}  // namespace patchset_tool
