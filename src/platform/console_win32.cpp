// Console services on Windows: the wide command line, console modes, the
// UTF-8 output code page.
#include <windows.h>

#include <shellapi.h>

#include "platform/console.h"
#include "platform/text_win32.h"

namespace platform {

std::vector<std::string> Utf8Arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    // The two parameters go unused: this splits the whole wide command line again, and entry 0 is
    // the program name.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(Narrow(wide[i]));
    }
    // The array and its strings are one block, so a single call frees it, after the loop has read
    // the last entry.
    LocalFree(wide);
    return arguments;
}

bool IsTerminal(OutputStream stream) {
    HANDLE handle =
        GetStdHandle(stream == OutputStream::standardOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds just for console handles, so output redirected to a file or pipe
    // gives false.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace platform
