// Minisign signatures made by the real minisign (the build's fixtures): what
// verifies, what is refused and why, and the parsers against hostile text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "signature/signature.h"
#include "support/signing.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;
using testing_support::SigningFixture;
using testing_support::SigningFixtureText;
using testing_support::SigningKeyLine;

// Takes signature files through parsing and verification, first whole and then damaged.
// ParseSignature turns text into a Signature; that and a KeySet then go to TrustedComment, or with
// the content to VerifyFile or VerifyBytes. Where it matters which check refused, the test matches
// the message: unknown key, comment or file. The last tests read public keys, key lists and
// comment numbers. This string must equal the comment signed into the fixtures, so both depend on
// launcherVersion + 1.
const std::string kVersionComment = "version=" + std::to_string(build::launcherVersion + 1);

signature::KeySet Keys(std::initializer_list<std::string_view> names) {
    return testing_support::SigningKeys(names);
}

// A failed parse marks the test failed and goes on with an empty Signature, because ASSERT can't
// be used in a function that returns a value.
signature::Signature Parsed(std::string_view fixture) {
    Result<signature::Signature> parsed = signature::ParseSignature(SigningFixtureText(fixture));
    EXPECT_TRUE(parsed) << fixture << ": " << parsed.error();
    return parsed ? *parsed : signature::Signature{};
}

TEST(Signature, WhatMinisignSignedVerifiesInBothForms) {
    const signature::KeySet keys = Keys({"other", "release"});
    const std::string payload = SigningFixtureText("payload");
    for (const auto& [fixture, form] : {std::pair{"valid.minisig", signature::Form::prehashed},
                                        std::pair{"legacy.minisig", signature::Form::legacy}}) {
        const signature::Signature parsed = Parsed(fixture);
        EXPECT_EQ(parsed.form, form) << fixture;
        const Result<std::string> comment = signature::TrustedComment(parsed, keys);
        ASSERT_TRUE(comment) << fixture << ": " << comment.error();
        EXPECT_EQ(*comment, kVersionComment) << fixture;
        EXPECT_TRUE(signature::VerifyFile(SigningFixture("payload"), parsed, keys)) << fixture;
        EXPECT_TRUE(signature::VerifyBytes(payload, parsed, keys)) << fixture;

        // One byte more, one byte changed: not what was signed.
        EXPECT_FALSE(signature::VerifyBytes(payload + "x", parsed, keys)) << fixture;
        std::string changed = payload;
        // Flipping the lowest bit always changes the byte and keeps the length; the payload needs
        // at least four bytes.
        changed[3] ^= 0x01;
        // A signature file holds two signatures, one for the content and one for the trusted
        // comment. The message shows the content's was the one that failed.
        const Status refused = signature::VerifyBytes(changed, parsed, keys);
        EXPECT_THAT(refused.error(), HasSubstr("the file's signature does not verify")) << fixture;
    }
}

TEST(Signature, TheSignersKeyAndTheTrustedCommentAreChecked) {
    const signature::KeySet release = Keys({"release"});
    // Signed by a key this build doesn't hold: named as minisign names it.
    const signature::Signature other = Parsed("other-key.minisig");
    const std::string otherPub = SigningFixtureText("other.pub");
    const std::string otherId = signature::KeyIdText(other.keyId);
    EXPECT_THAT(otherPub, HasSubstr("minisign public key " + otherId));
    EXPECT_THAT(signature::TrustedComment(other, release).error(),
                HasSubstr("key " + otherId + ", which this build does not trust"));
    EXPECT_FALSE(signature::VerifyFile(SigningFixture("payload"), other, release));
    EXPECT_FALSE(signature::TrustedComment(Parsed("valid.minisig"), {}));

    // A trusted comment changed after signing, in the file's text.
    std::string text = SigningFixtureText("valid.minisig");
    // The comment must be found, as replace() throws when given npos. Both base64 lines stay as
    // they were, so the text still parses and only verification can notice the edit.
    text.replace(text.find(kVersionComment), kVersionComment.size(), "version=999");
    const Result<signature::Signature> edited = signature::ParseSignature(text);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_THAT(signature::TrustedComment(*edited, release).error(),
                HasSubstr("the trusted comment's signature does not verify"));
    // The payload is intact, yet it is refused: VerifyFile also needs the trusted comment to be
    // genuine.
    EXPECT_FALSE(signature::VerifyFile(SigningFixture("payload"), *edited, release));
}

TEST(Signature, HostileSignatureTextsAreRefused) {
    const std::string valid = SigningFixtureText("valid.minisig");
    std::vector<std::string> lines;
    // The fixture must end in a newline: the last find() then sets start to size() and the loop
    // ends. Without it, npos + 1 would wrap to 0 and start over.
    for (std::size_t start = 0; start < valid.size();) {
        const std::size_t end = valid.find('\n', start);
        lines.push_back(valid.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    const auto join = [](const std::vector<std::string>& parts, std::string_view end = "\n") {
        std::string text;
        for (const std::string& part : parts) {
            text += part + std::string(end);
        }
        return text;
    };
    // Changes a copy, so a row built with it differs from the valid file in one line only.
    const auto with = [&](std::size_t index, std::string line) {
        std::vector<std::string> changed = lines;
        changed[index] = std::move(line);
        return join(changed);
    };
    // The second line's bytes with the algorithm replaced.
    std::string otherAlgorithm = lines[1];
    // Base64 packs six bits a character: U is 010100 and X is 010111. The first byte stays 0x45
    // and the high half of the second goes from 4 to 7, so 0x44 becomes 0x74.
    otherAlgorithm[1] = 'X';  // "RU..." becomes "RX...": another first pair of bytes

    struct Case {
        std::string name, text;
    };
    // The cuts keep whole groups of four, so the base64 stays well formed and only the length is
    // wrong: 96 characters give 72 bytes instead of 74, and 84 give 63 instead of 64. The NUL is
    // built with a count because appending a "\0" literal would add nothing.
    const std::vector<Case> refused = {
        {"empty", ""},
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"five lines", valid + "more\n"},
        {"no untrusted comment", with(0, "comment: x")},
        {"no trusted comment", with(2, "trusted: " + kVersionComment)},
        {"signature not base64", with(1, lines[1].substr(0, 50) + "*" + lines[1].substr(51))},
        {"signature cut", with(1, lines[1].substr(0, 96))},
        {"signature without padding", with(1, lines[1].substr(0, lines[1].size() - 1))},
        {"signature with a space", with(1, " " + lines[1])},
        {"another algorithm", with(1, otherAlgorithm)},
        {"comment signature cut", with(3, lines[3].substr(0, 84))},
        {"comment signature longer", with(3, lines[3] + "AAAA")},
        {"NUL in a line", with(2, lines[2] + std::string(1, '\0'))},
        {"lone carriage return", with(2, lines[2] + "\rx")},
        {"huge", std::string(5000, 'A')},
        {"public key instead", SigningFixtureText("release.pub")},
    };
    for (const Case& row : refused) {
        EXPECT_FALSE(signature::ParseSignature(row.text)) << row.name;
    }
    // What editors and other systems do to a text file.
    for (const std::string& accepted :
         {join(lines, "\r\n"), valid + "\n\n", valid.substr(0, valid.size() - 1)}) {
        // Comparing the comment too shows that no carriage return from the CRLF form is left at
        // its end.
        const Result<signature::Signature> parsed = signature::ParseSignature(accepted);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->trustedComment, kVersionComment);
    }
}

TEST(Signature, PublicKeysAreReadFromALineOrAPubFile) {
    const std::string line = SigningKeyLine("release");
    const std::string file = SigningFixtureText("release.pub");
    // The bare line is the reference: the two-line .pub file and the line with a CRLF must give
    // the same key and id.
    const Result<signature::PublicKey> fromLine = signature::ParsePublicKey(line);
    ASSERT_TRUE(fromLine) << fromLine.error();
    for (const std::string& text : {file, line + "\r\n"}) {
        const Result<signature::PublicKey> key = signature::ParsePublicKey(text);
        ASSERT_TRUE(key) << text << ": " << key.error();
        EXPECT_EQ(key->key, fromLine->key);
        EXPECT_EQ(key->id, fromLine->id);
    }
    std::string otherAlgorithm = line;
    otherAlgorithm[1] = 'X';
    // A key's 42 bytes take 56 base64 characters, so one fewer or one more breaks the groups of
    // four. A line above the key is no help unless it is a proper untrusted comment.
    for (const std::string& bad :
         {std::string(), line.substr(1), line + "A", otherAlgorithm, "comment\n" + line,
          file + "third line\n", line + std::string(1, '\0')}) {
        EXPECT_FALSE(signature::ParsePublicKey(bad)) << bad;
    }

    const std::string other = SigningKeyLine("other");
    // A semicolon at the end adds no empty third key. An empty text is an empty set, not an error,
    // but one bad entry refuses the whole list, good keys included.
    const Result<signature::KeySet> two = signature::ParsePublicKeys(line + ";" + other + ";");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->size(), 2u);
    EXPECT_TRUE(signature::ParsePublicKeys("")->empty());
    EXPECT_FALSE(signature::ParsePublicKeys(line + ";not a key"));
}

TEST(Signature, CommentNumbersArePlainDecimal) {
    struct Case {
        std::string comment;
        std::optional<std::uint64_t> number;
    };
    // The largest value is 2^64 - 1, and one more is refused, not wrapped to 0. Zero itself is
    // fine, but leading zeros, signs and spaces are not, so each number has one spelling. The name
    // must match exactly, up to the equals sign.
    const std::vector<Case> cases = {
        {"sequence=0", 0},
        {"sequence=1734567890", 1734567890},
        {"sequence=18446744073709551615", 18446744073709551615ull},
        {"sequence=18446744073709551616", std::nullopt},
        {"sequence=", std::nullopt},
        {"sequence=007", std::nullopt},
        {"sequence=+7", std::nullopt},
        {"sequence=-7", std::nullopt},
        {"sequence= 7", std::nullopt},
        {"sequence=7 ", std::nullopt},
        {"sequence=7\t", std::nullopt},
        {"sequence7", std::nullopt},
        {"sequences=7", std::nullopt},
        {"Sequence=7", std::nullopt},
        {"version=7", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& row : cases) {
        const Result<std::uint64_t> number = signature::CommentNumber(row.comment, "sequence");
        // Asks whether a number is expected, not whether it is nonzero, so the row expecting 0
        // comes here.
        if (row.number) {
            ASSERT_TRUE(number) << row.comment << ": " << number.error();
            EXPECT_EQ(*number, *row.number) << row.comment;
        } else {
            EXPECT_FALSE(number) << row.comment;
        }
    }
}

// With an empty set even a valid signature is refused, as the check with {} above shows.
TEST(Signature, ATestBuildTrustsNoBuiltInKey) {
    // The test fixtures' keys are made when the tests are built; no build
    // setting can hold them, and this build was given none.
    EXPECT_TRUE(signature::ReleaseKeys().empty());
    EXPECT_TRUE(signature::PatchSetKeys().empty());
}

}  // namespace
