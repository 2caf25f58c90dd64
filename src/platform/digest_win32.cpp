// Digests through BCrypt's hash providers.
// windows.h must come first: bcrypt.h uses its types.
#include <windows.h>

#include <bcrypt.h>

#include <vector>

#include "platform/digest.h"

namespace platform {

// The hash keeps its working state inside hashObject, so that buffer must neither move nor be
// freed while the hash exists.
struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> hashObject;
    DWORD digestSize = 0;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    const wchar_t* id = kind == DigestKind::md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    // Zero is success. When this or BCryptCreateHash fails, hash stays null: Update then does
    // nothing and FinishHex returns an empty string, the one sign of failure a caller gets.
    if (BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0) != 0) {
        state_->algorithm = nullptr;
        return;
    }
    DWORD objectSize = 0;
    ULONG written = 0;
    BCryptGetProperty(state_->algorithm, BCRYPT_OBJECT_LENGTH,
                      reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &written, 0);
    BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH,
                      reinterpret_cast<PUCHAR>(&state_->digestSize), sizeof state_->digestSize,
                      &written, 0);
    // Sized before the hash is created and not resized afterwards, since BCrypt is handed its
    // address.
    state_->hashObject.resize(objectSize);
    if (BCryptCreateHash(state_->algorithm, &state_->hash, state_->hashObject.data(), objectSize,
                         nullptr, 0, 0) != 0) {
        state_->hash = nullptr;
    }
}

Digest::~Digest() {
    // The hash goes before its provider, and both before state_ releases hashObject, which happens
    // after this body.
    if (state_->hash != nullptr) {
        BCryptDestroyHash(state_->hash);
    }
    if (state_->algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    }
}

void Digest::Update(std::string_view data) {
    if (state_->hash == nullptr) {
        return;
    }
    // BCryptHashData takes a ULONG length: feed huge inputs in parts.
    while (!data.empty()) {
        // At most 1 GiB a turn: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const auto part = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), part,
                       0);
        data.remove_prefix(part);
    }
}

std::string Digest::FinishHex() {
    if (state_->hash == nullptr) {
        return {};
    }
    // BCryptFinishHash wants a buffer of exactly the digest's length, 16 bytes for MD5 and 32 for
    // SHA-256.
    std::vector<UCHAR> digest(state_->digestSize);
    BCryptFinishHash(state_->hash, digest.data(), state_->digestSize, 0);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const UCHAR byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
    }
    return hex;
}

}  // namespace platform
