// Signatures in minisign's format (Ed25519), as Debian's `minisign` makes
// them: the public keys this build trusts, the parser of a signature file's
// text, and the check of a signed file. A signature file is
//
//   untrusted comment: <anything>
//   <base64 of "ED", the signer's 8-byte key id, 64 signature bytes>
//   trusted comment: <text>
//   <base64 of 64 bytes: the signature of the file's signature + the text>
//
// "ED" (minisign's default) signs the BLAKE2b-512 digest of the file. Only
// that form is accepted: the two bytes that name the form are not covered by
// the comment's signature, so a launcher that also took minisign's legacy
// form ("Ed", over the file's own bytes) could be handed the digest of a
// signed file as "the file". Every byte of a key or a signature is hostile
// until this module has checked it: a text that is not exactly this form is
// refused with a reason, never half-read.
//
// Use: parse the signature, ask for its trusted comment (which tells the key
// that made it and that the comment is that key's word), act on the comment,
// then check the file itself before using it:
//
//   Result<signature::Signature> parsed = signature::ParseSignature(text);
//   Result<std::string> comment = signature::TrustedComment(*parsed, keys);
//   Result<signature::CommentFields> fields =
//       signature::ReadTrustedComment(*comment, signature::Signed::release);
//   ...                                   // act on fields->version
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
#include <optional>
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

// A prehashed ("ED") signature: over the BLAKE2b-512 digest of the file.
struct Signature {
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

// The text of a .minisig file; lines may end with "\n" or "\r\n". A
// signature in the legacy form is refused with a reason that says so.
Result<Signature> ParseSignature(std::string_view text);

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string KeyIdText(const KeyId& id);

// The signature's trusted comment, once the signature names one of `keys`
// and that key's signature of the comment verifies. Needs no file, so it can
// run before the file is fetched.
Result<std::string> TrustedComment(const Signature& signature, const KeySet& keys);

// What a trusted comment is the signer's word on. A trusted comment is one or
// more "name=value" pairs separated by single spaces, each name at most once
// and no other text:
//   version=N    a release's version (releases: required, the only name)
//   sequence=N   a patch set's number (patch sets: required)
//   expires=T    the end of a patch set's life, seconds since 1970 UTC
//   set=NAME     the patch set's name (letters, digits, "-", "_", "."; at
//                most 64): its sequence is kept per key and name
// N and T are whole numbers in plain decimal (no sign, no leading zeros).
enum class Signed { release, patchSet };

struct CommentPair {
    std::string name;
    std::string value;
};

struct CommentFields {
    std::vector<CommentPair> pairs;  // as signed, in their order
    std::optional<std::uint64_t> version;
    std::optional<std::uint64_t> sequence;
    std::optional<std::uint64_t> expires;
    std::optional<std::string> set;
};

inline constexpr std::size_t kSetNameLimit = 64;

// The fields of a trusted comment signed as `what`; an unknown or repeated
// name, a malformed value, a missing required pair or any other text refuses
// the whole comment, with the reason.
Result<CommentFields> ReadTrustedComment(std::string_view comment, Signed what);

// Whether `bytes`, or the file at `path` (read as a stream), is what the
// signature signed, by one of `keys`, trusted comment included.
Status VerifyBytes(std::string_view bytes, const Signature& signature, const KeySet& keys);
Status VerifyFile(const std::filesystem::path& path, const Signature& signature,
                  const KeySet& keys);

// The keys given when this launcher was built (the build settings
// `releasePublicKeys` and `patchSetPublicKeys`); empty when none were.
const KeySet& ReleaseKeys();
const KeySet& PatchSetKeys();

}  // namespace signature
