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

// Holds the started process's handle to ask whether it still runs.
class StartedProcess : public StartedProgram {
  public:
    explicit StartedProcess(HANDLE process) : process_(process) {}
    ~StartedProcess() override {
        if (process_ != nullptr) {
            CloseHandle(process_);
        }
    }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;
    bool Running() override {
        return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    }

  private:
    HANDLE process_;
};

}  // namespace

Result<std::shared_ptr<StartedProgram>> StartElevated(const std::string& program,
                                                      const std::string& args,
                                                      const std::string& folder) {
    const std::optional<std::wstring> file = ZeroTerminated(program);
    const std::optional<std::wstring> parameters = ZeroTerminated(args);
    const std::optional<std::wstring> directory = ZeroTerminated(folder);
    // The shell may hand the verb to extensions that expect COM on the thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // The process handle is kept to learn when the program ends; no error
    // box of the shell's own: the failure is told to the page.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = PointerTo(file);
    info.lpParameters = PointerTo(parameters);
    info.lpDirectory = PointerTo(directory);
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    const DWORD error = GetLastError();
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    if (!started) {
        return Status::Error(SystemErrorText(error));
    }
    return std::shared_ptr<StartedProgram>(std::make_shared<StartedProcess>(info.hProcess));
}

}  // namespace platform
