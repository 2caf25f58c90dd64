// Windows input files: CreateFileW with FILE_FLAG_SEQUENTIAL_SCAN, ReadFile.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
    const std::filesystem::path system = SystemPath(path);
    // Others may read and write the file while it is open here, but without FILE_SHARE_DELETE they
    // can't delete or rename it.
    const HANDLE handle =
        CreateFileW(system.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Saved first, because the attribute query below can overwrite the last error.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(system.c_str());
        // Opening a folder fails with a general error; the attributes tell it apart, so the
        // message matches the POSIX one.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return Result<InputFile>::Error("read " + Utf8(path) + ": is a directory");
        }
        return Result<InputFile>::Error("open " + Utf8(path) + ": " + SystemErrorText(error));
    }
    InputFile file;
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    return file;
}

void InputFile::Close() {
    // Compared with -1 (also the value of INVALID_HANDLE_VALUE) rather than by sign, since a
    // handle is an opaque value.
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
    }
}

Result<std::size_t> InputFile::Read(char* buffer, std::size_t size) {
    if (handle_ == -1) {
        return Result<std::size_t>::Error("read: file is not open");
    }
    DWORD got = 0;
    // ReadFile counts in 32 bits: a `size` of exactly 4 GiB would be cut to 0 and look like the
    // end of the file. Capped at 1 GiB, a larger request just gets a shorter read.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        return Result<std::size_t>::Error("read: " + SystemErrorText(GetLastError()));
    }
    return static_cast<std::size_t>(got);
}

}  // namespace platform
