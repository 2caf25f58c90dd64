// The signature of a patch set's manifest: fetched before the manifest, its
// key, trusted comment and sequence checked first, the manifest's bytes once
// they are in.
#include "download/signed_patch_set.h"

#include <limits>

#include "files/files.h"
#include "main/log.h"

namespace download {

namespace {

struct SignatureText {
    int status = 0;
    std::string text;
    bool tooLong = false;  // longer than `kSignatureLimit`: not read to its end
};

// The answer of `address`; an error only when the transfer itself failed.
Result<SignatureText> fetchText(const std::string& address, const fetch::Options& options) {
    SignatureText got;
    const Result<platform::HttpHead> fetched = platform::HttpGet(
        address,
        [&](const platform::HttpHead& head) {
            got.status = head.status;
            got.tooLong = head.contentLength && *head.contentLength > kSignatureLimit;
            return head.status == 200 && !got.tooLong;
        },
        [&](std::string_view piece) {
            if (piece.size() > kSignatureLimit - got.text.size()) {
                got.tooLong = true;
                return false;
            }
            got.text.append(piece);
            return true;
        },
        options.http);
    if (!fetched && !got.tooLong) {
        return fetched.status();
    }
    return got;
}

// A signature whose key, trusted comment and sequence checked out; the
// manifest itself is still to be checked against it.
struct PatchSetSignature {
    signature::Signature signature;
    std::int64_t sequence = 0;
};

// Logs why a patch set is refused; the error is the reply.
Status Refused(std::string_view why, std::string_view reply = kSignatureRefused) {
    logging::Line("Проверка подписи списка файлов: " + std::string(why));
    return Status::Error(std::string(reply));
}

Result<PatchSetSignature> fetchPatchSetSignature(std::string_view list,
                                                 const signature::KeySet& keys,
                                                 const fetch::Options& options) {
    const std::string address = std::string(list) + ".minisig";
    const Result<SignatureText> fetched = fetchText(address, options);
    if (!fetched) {
        logging::Line("Error getting data: the manifest's signature: " + fetched.error());
        return Result<PatchSetSignature>::Error(std::string(kManifestUnavailable));
    }
    if (fetched->tooLong) {
        return Refused("the signature is longer than " + std::to_string(kSignatureLimit) +
                       " bytes");
    }
    if (fetched->status != 200) {
        return Refused("no signature: HTTP status " + std::to_string(fetched->status));
    }
    Result<signature::Signature> parsed = signature::ParseSignature(fetched->text);
    if (!parsed) {
        return Refused(parsed.error());
    }
    const Result<std::string> comment = signature::TrustedComment(*parsed, keys);
    if (!comment) {
        return Refused(comment.error());
    }
    const Result<std::uint64_t> sequence = signature::CommentNumber(*comment, "sequence");
    if (!sequence) {
        return Refused(sequence.error());
    }
    // launcher.db keeps sequences as SQLite integers.
    if (*sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Refused("the sequence " + std::to_string(*sequence) + " is too large");
    }
    const auto number = static_cast<std::int64_t>(*sequence);
    const Result<std::optional<std::int64_t>> applied = files::AppliedSequence(list);
    if (!applied) {
        logging::Line(applied.error());
        return applied.status();
    }
    if (*applied && number < **applied) {
        return Refused(logging::Sprintf("sequence %d is lower than %d, already applied from %q",
                                        {number, **applied, std::string(list)}),
                       kOlderPatchSet);
    }
    return PatchSetSignature{std::move(*parsed), number};
}

}  // namespace

Result<CheckedManifest> fetchCheckedManifest(std::string_view list, const signature::KeySet& keys,
                                             const fetch::Options& options) {
    const auto unavailable = [] {
        return Result<CheckedManifest>::Error(std::string(kManifestUnavailable));
    };
    if (keys.empty()) {
        std::optional<FetchedManifest> manifest = hashDBFile(list, options);
        if (!manifest) {
            return unavailable();
        }
        return CheckedManifest{std::move(*manifest), std::nullopt};
    }
    const Result<PatchSetSignature> signature = fetchPatchSetSignature(list, keys, options);
    if (!signature) {
        return signature.status();
    }
    // Checked before anything reads the file: its bytes, then the digests it
    // vouches for every file with.
    bool refused = false;
    patchset::FileDigests digests;
    std::optional<FetchedManifest> manifest =
        hashDBFile(list, options, [&](const std::filesystem::path& file) {
            refused = true;
            if (Status verified = signature::VerifyFile(file, signature->signature, keys);
                !verified) {
                return verified;
            }
            Result<patchset::FileDigests> read = patchset::ReadFileDigests(file);
            if (!read) {
                return read.status();
            }
            digests = std::move(*read);
            refused = false;
            return Status();
        });
    if (!manifest) {
        return refused ? Result<CheckedManifest>::Error(std::string(kSignatureRefused))
                       : unavailable();
    }
    for (dbClientInfo& row : manifest->rows) {
        const auto digest = digests.find(row.File);
        if (digest == digests.end()) {  // the reader has made sure there is one
            return Refused(row.File + " has no SHA-256");
        }
        row.Sha256 = digest->second;
    }
    return CheckedManifest{std::move(*manifest), signature->sequence};
}

}  // namespace download
