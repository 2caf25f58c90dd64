// Starting the installed launcher on Windows: CreateProcessW in a new console
// and process group, the standard handles on NUL and nothing else inherited.
#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

// Closes a handle on every way out.
struct OwnedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~OwnedHandle() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

Status LastError(const std::filesystem::path& program) {
    return Status::Error("start " + Utf8(program) + ": " + SystemErrorText(GetLastError()));
}

}  // namespace

Status StartDetached(const std::filesystem::path& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle nul;
    nul.handle =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    if (nul.handle == INVALID_HANDLE_VALUE) {
        return LastError(program);
    }

    // Only the NUL handle goes to the child: an inherited listening socket
    // would keep the port from the new launcher.
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listMemory(listSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &listSize)) {
        return LastError(program);
    }
    HANDLE inherited[] = {nul.handle};
    const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.handle;
    startup.StartupInfo.hStdOutput = nul.handle;
    startup.StartupInfo.hStdError = nul.handle;
    DWORD flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
    if (listed) {
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // The command line is the quoted program path alone; CreateProcessW may
    // write into it.
    std::wstring commandLine = L"\"" + program.native() + L"\"";
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(SystemPath(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       flags, nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        SetLastError(error);
        return LastError(program);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

Status MakeExecutable(const std::filesystem::path&) {
    return {};
}

}  // namespace platform
