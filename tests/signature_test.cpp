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

// The trusted comment that valid.minisig has to carry: one version above this build's own, so a
// launcherVersion of 41 expects "version=42". The fixture and this constant must come from the
// same build settings, or the comparisons below fail.
const std::string kVersionComment = "version=" + std::to_string(build::launcherVersion + 1);

signature::KeySet Keys(std::initializer_list<std::string_view> names) {
    return testing_support::SigningKeys(names);
}

// Reads a fixture that is meant to parse. The check is an EXPECT because an ASSERT can't be used
// in a function that returns a value; after a failure the caller goes on with a default Signature.
signature::Signature Parsed(std::string_view fixture) {
    Result<signature::Signature> parsed = signature::ParseSignature(SigningFixtureText(fixture));
    EXPECT_TRUE(parsed) << fixture << ": " << parsed.error();
    return parsed ? *parsed : signature::Signature{};
}

TEST(Signature, WhatMinisignSignedVerifies) {
    // Both keys are held, so success shows that the signer's key, "release", is found among
    // several.
    const signature::KeySet keys = Keys({"other", "release"});
    const std::string payload = SigningFixtureText("payload");
    const signature::Signature parsed = Parsed("valid.minisig");
    const Result<std::string> comment = signature::TrustedComment(parsed, keys);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, kVersionComment);
    // The same content by path and as bytes in memory: the two ways in must agree.
    EXPECT_TRUE(signature::VerifyFile(SigningFixture("payload"), parsed, keys));
    EXPECT_TRUE(signature::VerifyBytes(payload, parsed, keys));

    // One byte more, one byte changed: not what was signed.
    EXPECT_FALSE(signature::VerifyBytes(payload + "x", parsed, keys));
    std::string changed = payload;
    // Flips the lowest bit of the fourth byte, so the length stays the same and only the content
    // differs. The payload needs at least four bytes.
    changed[3] ^= 0x01;
    const Status refused = signature::VerifyBytes(changed, parsed, keys);
    EXPECT_THAT(refused.error(), HasSubstr("the file's signature does not verify"));
}

// The form's two bytes are outside what the comment's signature covers: a
// genuine signature relabelled as legacy would vouch for the 64 bytes of the
// file's digest as a file. Neither a relabelled one nor a real legacy one
// (`minisign -l`) gets past the parser.
TEST(Signature, OnlyThePrehashedFormIsAccepted) {
    const std::string valid = SigningFixtureText("valid.minisig");
    // The second line holds the signature: `second` is its first character, `end` the newline
    // after it.
    const std::size_t second = valid.find('\n') + 1;
    const std::size_t end = valid.find('\n', second);
    std::string relabelled = valid;
    // Base64 of "ED" + key id starts "RUR"; of "Ed" + the same id "RWR".
    ASSERT_EQ(relabelled.substr(second, 2), "RU");
    // One character is enough. The second Base64 digit holds the last two bits of "E" and the high
    // four of the next byte: "U" is 20, 01 0100, and "W" is 22, 01 0110. The high half goes from 4
    // to 6, which makes 0x44 ("D") into 0x64 ("d") and leaves the key id and the signature bytes
    // as they were.
    relabelled[second + 1] = 'W';
    ASSERT_LT(second + 2, end);
    // The type written out for the first pair fixes the type of the list, which lets the second be
    // plain braces.
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"relabelled", relabelled},
                                     {"made with -l", SigningFixtureText("legacy.minisig")}}) {
        const Result<signature::Signature> parsed = signature::ParseSignature(text);
        ASSERT_FALSE(parsed) << name;
        EXPECT_THAT(parsed.error(), HasSubstr("the legacy form")) << name;
    }
}

TEST(Signature, TheSignersKeyAndTheTrustedCommentAreChecked) {
    const signature::KeySet release = Keys({"release"});
    // Signed by a key this build doesn't hold: named as minisign names it.
    const signature::Signature other = Parsed("other-key.minisig");
    const std::string otherPub = SigningFixtureText("other.pub");
    // The id has to come out in the form minisign writes into the .pub file, so that a user can
    // compare the error's text with that file.
    const std::string otherId = signature::KeyIdText(other.keyId);
    EXPECT_THAT(otherPub, HasSubstr("minisign public key " + otherId));
    EXPECT_THAT(signature::TrustedComment(other, release).error(),
                HasSubstr("key " + otherId + ", which this build does not trust"));
    EXPECT_FALSE(signature::VerifyFile(SigningFixture("payload"), other, release));
    // An empty key set trusts nobody, not even the signer of a valid file.
    EXPECT_FALSE(signature::TrustedComment(Parsed("valid.minisig"), {}));

    // A trusted comment changed after signing, in the file's text.
    std::string text = SigningFixtureText("valid.minisig");
    // Only the comment's text changes; both signatures stay as they were. The parser checks form
    // alone and still accepts the result, so the refusal has to come from TrustedComment.
    text.replace(text.find(kVersionComment), kVersionComment.size(), "version=999");
    const Result<signature::Signature> edited = signature::ParseSignature(text);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_THAT(signature::TrustedComment(*edited, release).error(),
                HasSubstr("the trusted comment's signature does not verify"));
    // The payload and its own signature are intact here, yet VerifyFile refuses: a file passes
    // only together with a genuine trusted comment.
    EXPECT_FALSE(signature::VerifyFile(SigningFixture("payload"), *edited, release));
}

// Takes the valid file apart into lines and builds each bad text by changing one thing, so that a
// row fails for the reason in its name. The accepted texts at the end mark how far the parser's
// tolerance goes.
TEST(Signature, HostileSignatureTextsAreRefused) {
    const std::string valid = SigningFixtureText("valid.minisig");
    std::vector<std::string> lines;
    // Each line is taken up to its newline, so the fixture has to end in one: "a\nb\n" gives
    // starts 0 and 2, and 4 ends the loop.
    for (std::size_t start = 0; start < valid.size();) {
        const std::size_t end = valid.find('\n', start);
        lines.push_back(valid.substr(start, end - start));
        start = end + 1;
    }
    // The rows below go by index: 0 is the untrusted comment, 1 the signature, 2 the trusted
    // comment, 3 the signature over that comment.
    ASSERT_EQ(lines.size(), 4u);
    // Puts `end` after every part, the last included, so join(lines) gives the valid text back.
    const auto join = [](const std::vector<std::string>& parts, std::string_view end = "\n") {
        std::string text;
        for (const std::string& part : parts) {
            text += part + std::string(end);
        }
        return text;
    };
    // Works on a copy, so one row's change doesn't reach the next.
    const auto with = [&](std::size_t index, std::string line) {
        std::vector<std::string> changed = lines;
        changed[index] = std::move(line);
        return join(changed);
    };
    // The second line's bytes with the algorithm replaced.
    std::string otherAlgorithm = lines[1];
    // "X" is 23, 01 0111, so the pair "ED" reads as "Et": neither the prehashed form nor the
    // legacy one.
    otherAlgorithm[1] = 'X';  // "RU..." becomes "RX...": another first pair of bytes

    struct Case {
        std::string name, text;
    };
    // The cuts fall on whole Base64 groups, so the length check has to catch them and not the
    // decoder. A signature line is 74 bytes (2 for the form, 8 for the key id, 64 of signature) in
    // 100 characters; 96 characters are good Base64 for 72 bytes. The comment's signature is 64
    // bytes in 88 characters, and 84 give 63. The NUL is built with a count because a "\0" literal
    // would append nothing.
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
        const Result<signature::Signature> parsed = signature::ParseSignature(accepted);
        ASSERT_TRUE(parsed) << parsed.error();
        // The comment comes back without the "\r" of a CRLF ending, though a carriage return
        // inside the line is refused above.
        EXPECT_EQ(parsed->trustedComment, kVersionComment);
    }
}

TEST(Signature, PublicKeysAreReadFromALineOrAPubFile) {
    const std::string line = SigningKeyLine("release");
    const std::string file = SigningFixtureText("release.pub");
    const Result<signature::PublicKey> fromLine = signature::ParsePublicKey(line);
    ASSERT_TRUE(fromLine) << fromLine.error();
    // The two-line .pub file and a line with a Windows ending must give the same key and id as the
    // bare line.
    for (const std::string& text : {file, line + "\r\n"}) {
        const Result<signature::PublicKey> key = signature::ParsePublicKey(text);
        ASSERT_TRUE(key) << text << ": " << key.error();
        EXPECT_EQ(key->key, fromLine->key);
        EXPECT_EQ(key->id, fromLine->id);
    }
    std::string otherAlgorithm = line;
    otherAlgorithm[1] = 'X';
    // Losing the first character shifts all the Base64 groups, and one "A" more leaves an
    // incomplete group. A first line is accepted only if it is minisign's own comment, and nothing
    // may follow the key.
    for (const std::string& bad :
         {std::string(), line.substr(1), line + "A", otherAlgorithm, "comment\n" + line,
          file + "third line\n", line + std::string(1, '\0')}) {
        EXPECT_FALSE(signature::ParsePublicKey(bad)) << bad;
    }

    const std::string other = SigningKeyLine("other");
    // Keys are separated by ";", and one after the last key adds no empty entry.
    const Result<signature::KeySet> two = signature::ParsePublicKeys(line + ";" + other + ";");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->size(), 2u);
    // No text is a valid list of no keys, not an error.
    EXPECT_TRUE(signature::ParsePublicKeys("")->empty());
    // One bad entry refuses the whole list; the good key before it isn't returned alone.
    EXPECT_FALSE(signature::ParsePublicKeys(line + ";not a key"));
}

TEST(Signature, TrustedCommentsAreNameValuePairsEachNameOnce) {
    using signature::Signed;
    struct Case {
        std::string comment;
        Signed what;
        // The pairs read, "name=value" joined by spaces; empty: refused.
        std::string read;
    };
    const std::string set64(64, 's');
    // The limits are tried from both sides: 18446744073709551615 is the largest 64-bit number and
    // is read, while one more is refused instead of wrapping to 0; a set name of 64 characters is
    // read and one of 65 refused.
    const std::vector<Case> cases = {
        {"sequence=0", Signed::patchSet, "sequence=0"},
        {"sequence=1734567890", Signed::patchSet, "sequence=1734567890"},
        {"sequence=18446744073709551615", Signed::patchSet, "sequence=18446744073709551615"},
        {"sequence=200 expires=1893456000 set=kelvarn-main.2_a", Signed::patchSet,
         "sequence=200 expires=1893456000 set=kelvarn-main.2_a"},
        {"set=main sequence=7", Signed::patchSet, "set=main sequence=7"},
        {"sequence=7 set=" + set64, Signed::patchSet, "sequence=7 set=" + set64},
        {"version=9", Signed::release, "version=9"},
        // Numbers in plain decimal only.
        {"sequence=18446744073709551616", Signed::patchSet, ""},
        {"sequence=", Signed::patchSet, ""},
        {"sequence=007", Signed::patchSet, ""},
        {"sequence=+7", Signed::patchSet, ""},
        {"sequence=-7", Signed::patchSet, ""},
        {"sequence=0x7", Signed::patchSet, ""},
        {"sequence=7 expires=soon", Signed::patchSet, ""},
        {"sequence=7 expires=", Signed::patchSet, ""},
        // Set names: letters, digits, "-", "_", ".", at most 64.
        {"sequence=7 set=", Signed::patchSet, ""},
        {"sequence=7 set=" + set64 + "s", Signed::patchSet, ""},
        {"sequence=7 set=a/b", Signed::patchSet, ""},
        {"sequence=7 set=a=b", Signed::patchSet, ""},
        {"sequence=7 set=имя", Signed::patchSet, ""},
        // Each name once, no other text, single spaces between pairs.
        {"sequence=7 sequence=7", Signed::patchSet, ""},
        {"sequence=7 set=a set=b", Signed::patchSet, ""},
        {"sequence=7 ", Signed::patchSet, ""},
        {" sequence=7", Signed::patchSet, ""},
        {"sequence=7  set=a", Signed::patchSet, ""},
        {"sequence=7\tset=a", Signed::patchSet, ""},
        {"sequence= 7", Signed::patchSet, ""},
        {"sequence=7 signed by the publisher", Signed::patchSet, ""},
        {"sequence7", Signed::patchSet, ""},
        {"", Signed::patchSet, ""},
        // Names: known, of the right kind of signed thing, and the required one.
        {"sequences=7", Signed::patchSet, ""},
        {"Sequence=7", Signed::patchSet, ""},
        {"sequence=7 colour=blue", Signed::patchSet, ""},
        {"version=7", Signed::patchSet, ""},
        {"expires=1893456000 set=main", Signed::patchSet, ""},
        {"sequence=7", Signed::release, ""},
        {"version=9 expires=1893456000", Signed::release, ""},
        {"version 9", Signed::release, ""},
    };
    for (const Case& row : cases) {
        const Result<signature::CommentFields> fields =
            signature::ReadTrustedComment(row.comment, row.what);
        // An empty `read` can stand for a refusal because no accepted comment is without pairs:
        // the empty comment is itself refused.
        if (row.read.empty()) {
            EXPECT_FALSE(fields) << row.comment;
            continue;
        }
        ASSERT_TRUE(fields) << row.comment << ": " << fields.error();
        std::string read;
        // Pairs keep the order in which they were written, so "set=main sequence=7" must come back
        // as it was and not sorted.
        for (const signature::CommentPair& pair : fields->pairs) {
            read += (read.empty() ? "" : " ") + pair.name + "=" + pair.value;
        }
        EXPECT_EQ(read, row.read) << row.comment;
    }

    // The names come in another order than in the rows above: fields are filled by name, not by
    // position.
    const Result<signature::CommentFields> all =
        signature::ReadTrustedComment("set=main expires=1893456000 sequence=200", Signed::patchSet);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->sequence, 200u);
    EXPECT_EQ(all->expires, 1893456000u);
    EXPECT_EQ(all->set, "main");
    // A name that wasn't given stays nullopt, which a caller can tell from a given 0.
    EXPECT_EQ(all->version, std::nullopt);
    EXPECT_EQ(signature::ReadTrustedComment("version=9", Signed::release)->version, 9u);
    // The two values differ, and neither the first nor the last wins: the comment is refused and
    // the error names the pair.
    EXPECT_THAT(signature::ReadTrustedComment("sequence=1 sequence=2", Signed::patchSet).error(),
                HasSubstr("\"sequence\" twice"));
}

TEST(Signature, ATestBuildTrustsNoBuiltInKey) {
    // The test fixtures' keys are made when the tests are built; no build
    // setting can hold them, and this build was given none.
    EXPECT_TRUE(signature::ReleaseKeys().empty());
    EXPECT_TRUE(signature::PatchSetKeys().empty());
}

}  // namespace
