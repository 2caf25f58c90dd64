// UTF-8 <-> UTF-16 for the Windows implementations, and system error texts.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Strict conversions: nothing is replaced silently. A byte of `text` that is
// not part of valid UTF-8 becomes a lone surrogate of its own, U+DC80 to
// U+DCFF, so that no two texts become one name; `Narrow` turns those back
// into their bytes, and other unpaired surrogates into U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// The message for `code` from the system's table, or from `module`'s own
// (en-US first, then the user's default language); none when neither has it.
std::optional<std::string> MessageText(DWORD code, HMODULE module);
// The system's message for an error code, else "winapi error #N".
std::string SystemErrorText(DWORD code);

}  // namespace platform
