// Reading keys and signature files, byte by byte and refusing anything that
// is not exactly minisign's form.
#include <sodium.h>

#include <cstring>

#include "signature/signature.h"

namespace signature {

namespace {

// Turns the text of public keys and signature files into fixed-size structures, or into an error
// naming the part that was refused. ParsePublicKey and ParseSignature take the same path: a size
// limit, Lines, a check of line count and prefixes, DecodeBase64 to an exact length, the algorithm
// letters, then CopyInto at fixed offsets. No cryptography happens here, so a parsed signature is
// merely well formed and its comment unproven until TrustedComment accepts it. CommentNumber is
// meant for a comment that has passed that check.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// Letters, key id and payload make 74 bytes here and 42 for a key. The offsets 2 and 10 in the
// parsers follow from this layout and must change with it.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kCommentSignatureBytes = 64;
// minisign's own comments are at most 1024 bytes; a whole file is far below this.
constexpr std::size_t kSignatureFileLimit = 4096;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Exactly `size` bytes of strict, padded base64 and nothing else.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, std::size_t size,
                                               std::string_view what) {
    // Three spare bytes let a slightly long text decode and fail the length test below; a longer
    // one overruns the capacity and the decoder itself fails.
    std::vector<std::uint8_t> bytes(size + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports where it stopped instead of failing on trailing
    // characters, so the comparison with the end of the text is what refuses them. No ignore set
    // is passed, so a space inside the base64 is refused too.
    if (text.empty() ||
        sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size) {
        return Result<std::vector<std::uint8_t>>::Error(std::string(what) + " is not base64 of " +
                                                        std::to_string(size) + " bytes");
    }
    // Drops the spare bytes, so callers may index up to `size` without a check of their own.
    bytes.resize(size);
    return bytes;
}

// The lines of a text, each without its "\n" or "\r\n"; a final line end is
// optional. A text with a NUL or a lone "\r" has no lines.
Result<std::vector<std::string_view>> Lines(std::string_view text) {
    // These are views into `text`, valid only while the caller's buffer lives. "a\r\nb\n" gives
    // "a" and "b"; "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Just one "\r" is taken off, so a line ending in "\r\r\n" still holds one and is refused
        // below.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find('\r') != std::string_view::npos ||
            line.find('\0') != std::string_view::npos) {
            return Result<std::vector<std::string_view>>::Error(
                "a line holds a carriage return or a NUL");
        }
        lines.push_back(line);
    }
    return lines;
}

// The count comes from the target's type and the source is not bounds-checked: `from` must have N
// readable bytes, which the exact length from DecodeBase64 guarantees.
template <std::size_t N>
void CopyInto(std::array<std::uint8_t, N>& target, const std::uint8_t* from) {
    std::memcpy(target.data(), from, N);
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view text) {
    if (text.size() > kSignatureFileLimit) {
        return Result<PublicKey>::Error("public key: too long");
    }
    Result<std::vector<std::string_view>> lines = Lines(text);
    if (!lines) {
        return Result<PublicKey>::Error("public key: " + lines.error());
    }
    std::string_view line;
    // A single line is taken as the key itself; a lone comment line therefore gets this far and
    // fails as base64.
    if (lines->size() == 1) {
        line = (*lines)[0];
    } else if (lines->size() == 2 && (*lines)[0].starts_with(kUntrusted)) {
        line = (*lines)[1];
    } else {
        return Result<PublicKey>::Error("public key: not a key line nor a minisign .pub file");
    }
    Result<std::vector<std::uint8_t>> bytes = DecodeBase64(line, kKeyBytes, "public key");
    if (!bytes) {
        return bytes.status();
    }
    // Keys carry "Ed" only; the "ED" that marks a prehashed signature is refused here.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return Result<PublicKey>::Error("public key: not an Ed25519 key");
    }
    PublicKey key;
    CopyInto(key.id, bytes->data() + 2);
    CopyInto(key.key, bytes->data() + 10);
    return key;
}

// Empty pieces are skipped, so "A;;B;" gives two keys, but one bad piece fails the whole list.
// Duplicates are kept, in list order.
Result<KeySet> ParsePublicKeys(std::string_view list) {
    KeySet keys;
    while (!list.empty()) {
        const std::size_t end = list.find(';');
        const std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        Result<PublicKey> key = ParsePublicKey(line);
        if (!key) {
            return key.status();
        }
        keys.push_back(*key);
    }
    return keys;
}

Result<Signature> ParseSignature(std::string_view text) {
    if (text.size() > kSignatureFileLimit) {
        return Result<Signature>::Error("signature: longer than " +
                                        std::to_string(kSignatureFileLimit) + " bytes");
    }
    Result<std::vector<std::string_view>> lines = Lines(text);
    if (!lines) {
        return Result<Signature>::Error("signature: " + lines.error());
    }
    // Blank lines after the four are an editor's, not part of the form.
    while (lines->size() > 4 && lines->back().empty()) {
        lines->pop_back();
    }
    if (lines->size() != 4) {
        return Result<Signature>::Error("signature: not the four lines of a minisign signature");
    }
    const auto& line = *lines;
    if (!line[0].starts_with(kUntrusted)) {
        return Result<Signature>::Error("signature: the first line is not an untrusted comment");
    }
    if (!line[2].starts_with(kTrusted)) {
        return Result<Signature>::Error("signature: the third line is not a trusted comment");
    }
    Result<std::vector<std::uint8_t>> signed_ =
        DecodeBase64(line[1], kSignatureBytes, "signature: the second line");
    if (!signed_) {
        return signed_.status();
    }
    Result<std::vector<std::uint8_t>> comment =
        DecodeBase64(line[3], kCommentSignatureBytes, "signature: the fourth line");
    if (!comment) {
        return comment.status();
    }
    const std::uint8_t* bytes = signed_->data();
    if (bytes[0] == 'E' && bytes[1] == 'd') {
        return Result<Signature>::Error(
            "signature: the legacy form (\"Ed\", `minisign -l`) is not accepted; sign with "
            "minisign's default form");
    }
    if (bytes[0] != 'E' || bytes[1] != 'D') {
        return Result<Signature>::Error("signature: not an Ed25519 signature");
    }
    Signature signature;
    CopyInto(signature.keyId, bytes + 2);
    CopyInto(signature.fileSignature, bytes + 10);
    signature.trustedComment = std::string(line[2].substr(kTrusted.size()));
    CopyInto(signature.commentSignature, comment->data());
    return signature;
}

std::string KeyIdText(const KeyId& id) {
    // minisign prints the id as a little-endian number, without leading zeros.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first: an id of 34 12 followed by six zero bytes becomes
    // "0000000000001234", then "1234" once the zeros are cut.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += kHex[*byte >> 4];
        text += kHex[*byte & 0x0F];
    }
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace signature
