// cmd /c start "" "address": the interpreter from the system folder (never one
// found in the current folder), without a console window, not waited for.
#include <windows.h>

#include <string>

#include "platform/open_page.h"
#include "platform/text_win32.h"

namespace platform {

Status OpenPage(std::string_view address) {
    // Inside double quotes the interpreter leaves & | < > ^ alone, but still
    // expands %NAME% and can't hold a quote; control characters end the command.
    for (const char c : address) {
        if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) {
            return Status::Error(
                "cmd: the address holds characters the command interpreter would change");
        }
    }
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return Status::Error("cmd: " + SystemErrorText(GetLastError()));
    }
    const std::wstring interpreter = std::wstring(system, length) + L"\\cmd.exe";
    std::wstring commandLine =
        L"\"" + interpreter + L"\" /c start \"\" \"" + Widen(address) + L"\"";

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        return Status::Error("cmd: " + SystemErrorText(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace platform
