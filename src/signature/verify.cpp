// The Ed25519 checks, with libsodium.
#include <sodium.h>

#include <fstream>

#include "platform/paths.h"
#include "signature/signature.h"

namespace signature {

namespace {

// Decides whether a parsed signature was made by one of the given keys. TrustedComment,
// VerifyBytes and VerifyFile all go through Signer first, which readies libsodium, finds the key
// by id and checks the comment's signature, so no file is opened for an unknown key. The last two
// then check the file's signature with the key Signer returned, over a digest or the raw bytes.
// The one lasting state is sodium_init's result, kept in a thread-safe static: a failure is
// reported on each later call, and 1, already initialised, counts as success.
Status Ready() {
    static const int initialised = sodium_init();
    return initialised < 0 ? Status::Error("libsodium could not be initialised") : Status();
}

// Returns a pointer into `keys`, so the set must outlive it unchanged. The first match wins when
// two keys share an id. The id only selects a key; the signature check is the proof.
const PublicKey* FindKey(const KeyId& id, const KeySet& keys) {
    for (const PublicKey& key : keys) {
        if (key.id == id) {
            return &key;
        }
    }
    return nullptr;
}

// libsodium returns 0 for a valid signature and -1 otherwise, hence the comparison.
bool Verifies(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message,
              std::size_t size, const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message, size, key.key.data()) == 0;
}

// The key that made `signature`, once its signature of the trusted comment holds.
Result<const PublicKey*> Signer(const Signature& signature, const KeySet& keys) {
    if (Status ready = Ready(); !ready) {
        return ready;
    }
    const PublicKey* key = FindKey(signature.keyId, keys);
    if (key == nullptr) {
        return Result<const PublicKey*>::Error("signed with key " + KeyIdText(signature.keyId) +
                                               ", which this build does not trust");
    }
    // minisign signs the file's signature followed by the comment's bytes.
    std::vector<std::uint8_t> signedText(signature.fileSignature.begin(),
                                         signature.fileSignature.end());
    // The order is part of what was signed. "version=12" makes a message of 64 + 10 = 74 bytes,
    // and including the file's signature ties the comment to that one file.
    signedText.insert(signedText.end(), signature.trustedComment.begin(),
                      signature.trustedComment.end());
    if (!Verifies(signature.commentSignature, signedText.data(), signedText.size(), *key)) {
        return Result<const PublicKey*>::Error("the trusted comment's signature does not verify");
    }
    return key;
}

Status Checked(bool good) {
    return good ? Status() : Status::Error("the file's signature does not verify");
}

}  // namespace

Result<std::string> TrustedComment(const Signature& signature, const KeySet& keys) {
    Result<const PublicKey*> signer = Signer(signature, keys);
    if (!signer) {
        return signer.status();
    }
    return signature.trustedComment;
}

Status VerifyBytes(std::string_view bytes, const Signature& signature, const KeySet& keys) {
    Result<const PublicKey*> signer = Signer(signature, keys);
    if (!signer) {
        return signer.status();
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    return Checked(Verifies(signature.fileSignature, digest.data(), digest.size(), **signer));
}

Status VerifyFile(const std::filesystem::path& path, const Signature& signature,
                  const KeySet& keys) {
    Result<const PublicKey*> signer = Signer(signature, keys);
    if (!signer) {
        return signer.status();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Status::Error("open " + platform::Utf8(path) + ": cannot read");
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string buffer(64 * 1024, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    if (in.bad()) {
        return Status::Error("read " + platform::Utf8(path) + ": failed");
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return Checked(Verifies(signature.fileSignature, digest.data(), digest.size(), **signer));
}

}  // namespace signature
