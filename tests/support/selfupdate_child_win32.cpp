/*
 * Runs a helper program as a child process with a time limit, finds such helpers beside the
 * running test binary and deletes files that may still be in use. RunToEnd builds one quoted
 * command line, waits on the process handle and returns the exit code, or nothing on a failed
 * start or a timeout. RemoveWhenFree retries, because Windows refuses to delete a file that is
 * held open.
 */
#include <windows.h>

#include "platform/paths.h"
#include "support/selfupdate_child.h"

namespace testing_support {

std::optional<int> RunToEnd(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) {
    // CreateProcessW may write into its command line, so this has to be a modifiable string.
    std::wstring commandLine = L"\"" + program.native() + L"\"";
    for (const std::string& argument : arguments) {
        commandLine += L" \"" + platform::PathFromUtf8(argument).native() + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::optional<int> result;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) ==
        WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) {
            result = static_cast<int>(code);
        }
    } else {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hProcess);
    return result;
}

std::filesystem::path HelperProgram(const std::string& name) {
    return platform::ExecutablePath().parent_path() / (name + ".exe");
}

}  // namespace testing_support

namespace testing_support {

bool RemoveWhenFree(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        // A file that is already gone makes remove return false, so the second check counts it as
        // removed.
        if (std::filesystem::remove(file, ec) || !std::filesystem::exists(file)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(20);
    }
}

}  // namespace testing_support
