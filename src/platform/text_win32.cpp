// Text conversions and error messages through the Win32 API.
#include "platform/text_win32.h"

#include "base/utf8.h"

namespace platform {

namespace {

// Each byte that is not part of valid UTF-8 stands as a lone surrogate of
// its own (U+DC80 to U+DCFF): never a character, so it can't meet a valid
// name, and two different byte strings stay two different names.
constexpr wchar_t kStrayByte = 0xDC00;

std::wstring WidenValid(std::string_view text) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string NarrowValid(std::wstring_view text) {
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        narrow.data(), size, nullptr, nullptr);
    return narrow;
}

bool IsHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::wstring Widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    if (base::IsValidUtf8(text)) {
        return WidenValid(text);
    }
    std::wstring wide;
    while (!text.empty()) {
        std::size_t valid = 0;
        for (std::size_t n;
             valid < text.size() && (n = base::Utf8SequenceLength(text.substr(valid))) > 0;) {
            valid += n;
        }
        wide += WidenValid(text.substr(0, valid));
        text.remove_prefix(valid);
        if (!text.empty()) {
            wide += static_cast<wchar_t>(kStrayByte | static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        }
    }
    return wide;
}

std::string Narrow(std::wstring_view text) {
    std::string narrow;
    while (!text.empty()) {
        std::size_t valid = 0;
        while (valid < text.size()) {
            if (IsHighSurrogate(text[valid]) && valid + 1 < text.size() &&
                IsLowSurrogate(text[valid + 1])) {
                valid += 2;
            } else if (!IsHighSurrogate(text[valid]) && !IsLowSurrogate(text[valid])) {
                ++valid;
            } else {
                break;
            }
        }
        if (valid > 0) {
            narrow += NarrowValid(text.substr(0, valid));
        }
        text.remove_prefix(valid);
        if (!text.empty()) {
            const wchar_t lone = text.front();
            if (lone >= (kStrayByte | 0x80) && lone <= (kStrayByte | 0xFF)) {
                narrow += static_cast<char>(lone & 0xFF);
            } else {
                narrow += "\xEF\xBF\xBD";
            }
            text.remove_prefix(1);
        }
    }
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
