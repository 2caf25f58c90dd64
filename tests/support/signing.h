// The fixtures that tests/signing/make-fixtures.sh signed with minisign when
// the tests were built, in "signing" beside the test binaries: the public
// keys "release.pub", "other.pub" and "patchset.pub" (their private keys are
// gone), the file "payload" with its signatures, "probe" (the start probe)
// signed as a release, and in "patchset" a small signed patch set. See the
// script for what each signature says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "signature/signature.h"
#include "support/temp_folder.h"

namespace testing_support {

inline std::filesystem::path SigningFixture(std::string_view name) {
    return platform::ExecutablePath().parent_path() / "signing" / platform::PathFromUtf8(name);
}

inline std::string SigningFixtureText(std::string_view name) {
    return ReadFile(SigningFixture(name));
}

// The base64 line of a fixture key, e.g. "release".
inline std::string SigningKeyLine(std::string_view key) {
    const std::string text = SigningFixtureText(std::string(key) + ".pub");
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// The key set of fixture keys, e.g. {"patchset"}.
inline signature::KeySet SigningKeys(std::initializer_list<std::string_view> names) {
    signature::KeySet keys;
    for (std::string_view name : names) {
        Result<signature::PublicKey> key = signature::ParsePublicKey(SigningKeyLine(name));
        EXPECT_TRUE(key) << name << ": " << key.error();
        if (key) {
            keys.push_back(*key);
        }
    }
    return keys;
}

}  // namespace testing_support
