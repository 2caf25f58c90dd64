// Text conversions and error messages through the Win32 API.
#include "platform/text_win32.h"

namespace platform {

std::wstring Widen(std::string_view text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text never reaches it.
    if (text.empty()) {
        return {};
    }
    // Without a buffer the call only counts UTF-16 units. The explicit length leaves out a
    // terminator: a two-byte "é" gives 1.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // Sized and filled in two calls as in Widen; CP_UTF8 requires both default-character arguments
    // to be null.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

std::optional<std::string> MessageText(DWORD code, HMODULE module) {
    const DWORD source =
        module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // The system allocates the buffer and stores its address through the pointer argument, hence
    // the cast below. Inserts such as %1 stay as text because no arguments are passed.
    const DWORD flags = source | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    // Language 0 is tried only when the en-US lookup yields nothing.
    for (const DWORD language :
         {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* message = nullptr;
        const DWORD length = FormatMessageW(flags, module, code, language,
                                            reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        if (length != 0 && message != nullptr) {
            std::wstring_view text(message, length);
            // System messages usually end in "\r\n", which would break a line they are built into.
            while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
                text.remove_suffix(1);
            }
            // The view points into the system's buffer, so the text is copied out before
            // LocalFree.
            std::string result = Narrow(text);
            LocalFree(message);
            return result;
        }
    }
    return std::nullopt;
}

std::string SystemErrorText(DWORD code) {
    return MessageText(code, nullptr).value_or("winapi error #" + std::to_string(code));
}

}  // namespace platform
