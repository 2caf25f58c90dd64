// Digests through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "platform/digest.h"

namespace platform {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(state_->context, kind == DigestKind::md5 ? EVP_md5() : EVP_sha256(), nullptr);
}

Digest::~Digest() {
    // Runs before state_ itself is destroyed, since State holds a bare pointer and frees nothing;
    // a null context is accepted.
    EVP_MD_CTX_free(state_->context);
}

void Digest::Update(std::string_view data) {
    EVP_DigestUpdate(state_->context, data.data(), data.size());
}

std::string Digest::FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Sets size to the real length, 16 bytes for MD5 or 32 for SHA-256; the rest of the buffer
    // stays unwritten and must not be read.
    EVP_DigestFinal_ex(state_->context, digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace platform
