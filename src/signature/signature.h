// Signatures in minisign's format (Ed25519), as Debian's `minisign` makes
// them: the public keys this build trusts, the parser of a signature file's
// text, and the check of a signed file. A signature file is
//
//   untrusted comment: <anything>
//   <base64 of "ED" or "Ed", the signer's 8-byte key id, 64 signature bytes>
//   trusted comment: <text>
//   <base64 of 64 bytes: the signature of the file's signature + the text>
//
// "ED" (minisign's default) signs the BLAKE2b-512 digest of the file, "Ed"
// (its legacy form, `minisign -l`) the file itself. Every byte of a key or a
// signature is hostile until this module has checked it: a text that is not
// exactly this form is refused with a reason, never half-read.
//
// Use: parse the signature, ask for its trusted comment (which tells the key
// that made it and that the comment is that key's word), act on the comment,
// then check the file itself before using it:
//
//   Result<signature::Signature> parsed = signature::ParseSignature(text);
//   Result<std::string> comment = signature::TrustedComment(*parsed, keys);
//   ...                                   // e.g. CommentNumber(*comment, "version")
//   Status good = signature::VerifyFile(file, *parsed, keys);
//
// The only trusted keys of the product are those given when it was built
// (`ReleaseKeys`, `PatchSetKeys`); the functions that take a key set are
// called with those, and only tests hand them keys of their own.
//
// Thread-safety: everything here is stateless and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace signature {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};
using KeySet = std::vector<PublicKey>;

enum class Form {
    prehashed,  // "ED": over the BLAKE2b-512 digest of the file
    legacy,     // "Ed": over the file's bytes
};

struct Signature {
    Form form = Form::prehashed;
    KeyId keyId{};
    std::array<std::uint8_t, 64> fileSignature{};
    std::string trustedComment;
    std::array<std::uint8_t, 64> commentSignature{};
};

// A key as minisign prints it: the base64 line of a .pub file ("RW..."), or
// the whole .pub file (its untrusted comment line, then that line).
Result<PublicKey> ParsePublicKey(std::string_view text);
// A ";"-separated list of base64 key lines (a build setting); empty gives none.
Result<KeySet> ParsePublicKeys(std::string_view list);

// The text of a .minisig file; lines may end with "\n" or "\r\n".
Result<Signature> ParseSignature(std::string_view text);

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string KeyIdText(const KeyId& id);

// The signature's trusted comment, once the signature names one of `keys`
// and that key's signature of the comment verifies. Needs no file, so it can
// run before the file is fetched.
Result<std::string> TrustedComment(const Signature& signature, const KeySet& keys);

// The number N of a trusted comment that is exactly "<name>=N", N a whole
// number in plain decimal (no sign, no leading zeros, no spaces).
Result<std::uint64_t> CommentNumber(std::string_view comment, std::string_view name);

// Whether `bytes`, or the file at `path`, is what the signature signed, by one
// of `keys`, trusted comment included. The file is read as a stream for the
// default form; a legacy signature needs the whole file in memory and is
// refused over files larger than `kLegacyLimit`.
Status VerifyBytes(std::string_view bytes, const Signature& signature, const KeySet& keys);
Status VerifyFile(const std::filesystem::path& path, const Signature& signature,
                  const KeySet& keys);
inline constexpr std::uintmax_t kLegacyLimit = 256ull * 1024 * 1024;

// The keys given when this launcher was built (the build settings
// `releasePublicKeys` and `patchSetPublicKeys`); empty when none were.
const KeySet& ReleaseKeys();
const KeySet& PatchSetKeys();

}  // namespace signature
