// UTF-8 <-> UTF-16 for the Windows implementations, and system error texts.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);
// The message for `code` from the system's table, or from `module`'s own
// (en-US first, then the user's default language); none when neither has it.
std::optional<std::string> MessageText(DWORD code, HMODULE module);
// The system's message for an error code, else "winapi error #N".
std::string SystemErrorText(DWORD code);

}  // namespace platform
