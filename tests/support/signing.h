// The fixtures that tests/signing/make-fixtures.sh signed with minisign when
// the tests were built, in "signing" beside the test binaries: the public
// keys "release.pub" and "other.pub" (their private keys are gone), the file
// "payload" with its signatures, and "probe" (the start probe) signed as a
// release. See the script for what each signature says.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.h"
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

}  // namespace testing_support
