// The signature of a patch set's manifest: fetched before the manifest, its
// key, trusted comment and sequence checked first, the manifest's bytes once
// they are in.
#include "download/signed_patch_set.h"

#include <chrono>
#include <limits>
#include <vector>

#include "files/files.h"
#include "log/log.h"

namespace download {

namespace {

struct SignatureText {
    int status = 0;
    std::string text;
    bool tooLong = false;  // longer than `kSignatureLimit`: not read to its end
};

// The answer of `address`, through the one fetch path (its stop, stall rule
// and retries); an error when no answer came worth reading: no connection, a
// cut, a stop, or a server still busy after every attempt.
Result<SignatureText> fetchText(const std::string& address, const fetch::Options& options) {
    fetch::StringSink body;
    fetch::Options signatureOptions = options;
    signatureOptions.limit = kSignatureLimit;
    const fetch::Fetched fetched = fetch::Fetch(address, body, signatureOptions);
    SignatureText got;
    got.status = fetched.status;
    switch (fetched.outcome) {
        case fetch::Outcome::done:
            got.text = body.body();
            return got;
        case fetch::Outcome::tooLarge:
            got.tooLong = true;
            return got;
        case fetch::Outcome::refused:
            if (!fetch::RetryableStatus(fetched.status)) {
                return got;
            }
            break;
        default:
            break;
    }
    return Result<SignatureText>::Error(fetched.error);
}

// A signature whose key, trusted comment and sequence checked out; the
// manifest itself is still to be checked against it.
struct PatchSetSignature {
    signature::Signature signature;
    std::int64_t sequence = 0;
    files::SequenceScope scope;
};

// Logs why a patch set is refused; the error is the reply.
Status Refused(std::string_view why, std::string_view reply = kSignatureRefused) {
    logging::Line("Проверка подписи списка файлов: " + std::string(why));
    return Status::Error(std::string(reply));
}

Result<PatchSetSignature> fetchPatchSetSignature(std::string_view list, std::string_view from,
                                                 const signature::KeySet& keys,
                                                 const fetch::Options& options) {
    const std::string address = std::string(from) + ".minisig";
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
    const Result<signature::CommentFields> fields =
        signature::ReadTrustedComment(*comment, signature::Signed::patchSet);
    if (!fields) {
        return Refused(fields.error());
    }
    // launcher.db keeps sequences as SQLite integers.
    const std::uint64_t sequence = *fields->sequence;
    if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Refused("the sequence " + std::to_string(sequence) + " is too large");
    }
    if (fields->expires) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        if (now < 0 || static_cast<std::uint64_t>(now) >= *fields->expires) {
            return Refused(logging::Sprintf("the patch set expired at %d; it is %d now",
                                            {*fields->expires, static_cast<std::int64_t>(now)}),
                           kExpiredPatchSet);
        }
    }
    const auto number = static_cast<std::int64_t>(sequence);
    files::SequenceScope scope{std::string(list), signature::KeyIdText(parsed->keyId),
                               fields->set.value_or("")};
    // The address's own count holds for every signature, a set named or not:
    // otherwise an older signature naming no set, or another set of the same
    // key, would take back an address whose runs counted under a set.
    std::vector<files::SequenceScope> counts = {files::SequenceScope{scope.list}};
    if (!scope.set.empty()) {
        counts.push_back(scope);
    }
    for (const files::SequenceScope& count : counts) {
        const Result<std::optional<std::int64_t>> applied = files::AppliedSequence(count);
        if (!applied) {
            logging::Line(applied.error());
            return applied.status();
        }
        if (*applied && number < **applied) {
            const std::string where =
                count.set.empty()
                    ? logging::Sprintf("from %q", {count.list})
                    : logging::Sprintf("as set %q of key %s", {count.set, count.keyId});
            return Refused(logging::Sprintf("sequence %d is lower than %d, already applied %s",
                                            {number, **applied, where}),
                           kOlderPatchSet);
        }
    }
    return PatchSetSignature{std::move(*parsed), number, std::move(scope)};
}

}  // namespace

Result<CheckedManifest> fetchCheckedManifest(std::string_view list, const signature::KeySet& keys,
                                             const fetch::Options& options, std::string_view from) {
    if (from.empty()) {
        from = list;
    }
    const auto unavailable = [] {
        return Result<CheckedManifest>::Error(std::string(kManifestUnavailable));
    };
    if (keys.empty()) {
        std::optional<FetchedManifest> manifest = hashDBFile(from, options);
        if (!manifest) {
            return unavailable();
        }
        return CheckedManifest{std::move(*manifest), std::nullopt, {}, {}};
    }
    const Result<PatchSetSignature> signature = fetchPatchSetSignature(list, from, keys, options);
    if (!signature) {
        return signature.status();
    }
    // Checked before anything reads the file: its bytes, then the digests it
    // vouches for every file with.
    bool refused = false;
    patchset::FileDigests digests;
    std::optional<FetchedManifest> manifest =
        hashDBFile(from, options, [&](const std::filesystem::path& file) {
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
    for (std::size_t i = 0; i < manifest->rows.size(); ++i) {
        // The reader has made sure there is one; checked again where it is used.
        if (const std::string_view file = manifest->rows[i].File;
            !digests.contains(std::string(file))) {
            return Refused(std::string(file) + " has no SHA-256");
        }
    }
    return CheckedManifest{std::move(*manifest), signature->sequence, std::move(digests),
                           signature->scope};
}

}  // namespace download
