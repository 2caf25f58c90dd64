// The minisign texts a release gateway sends: any bytes through the parsers
// of signatures, public keys and key lists, and of the trusted comment's
// number. And the round trip: a signature of the input bytes made here, with
// a key made here, parses, names its comment and verifies those bytes and no
// others.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signature/signature.h"

namespace {

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

// A key pair as minisign keeps one: the public key line and the secret key.
struct Signer {
    std::array<unsigned char, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    std::string keyLine;

    Signer() {
        Check(sodium_init() >= 0);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        std::string bytes = "Ed";
        bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
        bytes.append(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
        keyLine = Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    std::string Sign(const unsigned char* data, std::size_t size, const std::string& comment) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data, size, nullptr, 0);
        std::string signedPart = "ED";
        signedPart.append(reinterpret_cast<const char*>(id.data()), id.size());
        unsigned char fileSignature[crypto_sign_BYTES];
        crypto_sign_detached(fileSignature, nullptr, digest, sizeof digest, secretKey.data());
        signedPart.append(reinterpret_cast<const char*>(fileSignature), sizeof fileSignature);
        std::string global(reinterpret_cast<const char*>(fileSignature), sizeof fileSignature);
        global += comment;
        unsigned char commentSignature[crypto_sign_BYTES];
        crypto_sign_detached(commentSignature, nullptr,
                             reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                             secretKey.data());
        return "untrusted comment: made by the fuzz target\n" +
               Base64(reinterpret_cast<const unsigned char*>(signedPart.data()),
                      signedPart.size()) +
               "\ntrusted comment: " + comment + "\n" +
               Base64(commentSignature, sizeof commentSignature) + "\n";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Signer signer;
    static const signature::KeySet keys = {*signature::ParsePublicKey(signer.keyLine)};
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = signature::ParseSignature(text); parsed.ok()) {
        // Hostile bytes parse at most; no key here made them.
        Check(!signature::TrustedComment(*parsed, keys).ok());
        Check(!signature::VerifyBytes(text, *parsed, keys).ok());
    }
    (void)signature::ParsePublicKey(text);
    (void)signature::ParsePublicKeys(text);
    for (const signature::Signed what : {signature::Signed::release, signature::Signed::patchSet}) {
        if (const auto fields = signature::ReadTrustedComment(text, what); fields.ok()) {
            // What was read is the text itself, pair by pair.
            std::string again;
            for (const signature::CommentPair& pair : fields->pairs) {
                again += (again.empty() ? "" : " ") + pair.name + "=" + pair.value;
            }
            Check(again == text);
        }
    }

    const std::string comment = "version=" + std::to_string(size);
    const auto made = signature::ParseSignature(signer.Sign(data, size, comment));
    Check(made.ok());
    const auto trusted = signature::TrustedComment(*made, keys);
    Check(trusted.ok() && *trusted == comment);
    Check(signature::VerifyBytes(text, *made, keys).ok());
    Check(!signature::VerifyBytes(std::string(text) + "x", *made, keys).ok());
    return 0;
}
