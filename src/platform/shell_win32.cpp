// The elevated start on Windows: ShellExecuteW with the "runas" verb, so the
// user sees the system's elevation prompt.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <optional>

#include "platform/shell.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

// A text with a NUL in it can't be handed over whole; it goes as a null
// pointer instead.
std::optional<std::wstring> ZeroTerminated(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return Widen(text);
}

const wchar_t* PointerTo(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

Status StartElevated(const std::string& program, const std::string& args,
                     const std::string& folder) {
    const std::optional<std::wstring> file = ZeroTerminated(program);
    const std::optional<std::wstring> parameters = ZeroTerminated(args);
    const std::optional<std::wstring> directory = ZeroTerminated(folder);
    // The shell may hand the verb to extensions that expect COM on the thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", PointerTo(file), PointerTo(parameters),
                      PointerTo(directory), SW_SHOWNORMAL);
    const DWORD error = GetLastError();
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    if (reinterpret_cast<INT_PTR>(result) > 32) {
        return {};
    }
    return Status::Error(SystemErrorText(error));
}

}  // namespace platform
