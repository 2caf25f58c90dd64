// Windows file services: CreateFileW with CREATE_NEW, attributes, WriteFile.
#include <windows.h>

#include <bcrypt.h>

#include <random>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

Status LastError(std::string_view what, const std::filesystem::path& path) {
    return Status::Error(std::string(what) + " " + Utf8(path) + ": " +
                         SystemErrorText(GetLastError()));
}

}  // namespace

Status MakeFolders(const std::filesystem::path& folder, unsigned) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && !std::filesystem::is_directory(folder)) {
        return Status::Error("mkdir " + Utf8(folder) + ": " + ec.message());
    }
    return {};
}

Status RestrictToOwner(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return LastError("stat", folder);
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        !SetFileAttributesW(folder.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return LastError("chmod", folder);
    }
    return {};
}

OutputFile::~OutputFile() {
    (void)Close();
}
OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool OutputFile::isOpen() const {
    return handle_ != -1;
}

Status OutputFile::Write(std::string_view data) {
    if (!isOpen()) {
        return Status::Error("write: file is not open");
    }
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr)) {
            return Status::Error("write: " + SystemErrorText(GetLastError()));
        }
        data.remove_prefix(written);
    }
    return {};
}

Status OutputFile::Close() {
    if (!isOpen()) {
        return {};
    }
    HANDLE file = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!CloseHandle(file)) {
        return Status::Error("close: " + SystemErrorText(GetLastError()));
    }
    return {};
}

Result<OutputFile> CreateNewFile(const std::filesystem::path& path, unsigned permissions) {
    // Without the owner's write bit the file is created read-only, as POSIX would.
    const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastError("open", path);
    }
    OutputFile output;
    output.handle_ = reinterpret_cast<std::intptr_t>(file);
    return output;
}

Result<OutputFile> OpenForAppend(const std::filesystem::path& path, unsigned permissions) {
    const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastError("open", path);
    }
    OutputFile output;
    output.handle_ = reinterpret_cast<std::intptr_t>(file);
    return output;
}

namespace {
void WriteHandle(DWORD which, std::string_view data) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}
}  // namespace

void WriteStdout(std::string_view data) {
    WriteHandle(STD_OUTPUT_HANDLE, data);
}
void WriteStderr(std::string_view data) {
    WriteHandle(STD_ERROR_HANDLE, data);
}

std::uint32_t RandomUint32() {
    std::uint32_t value = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        return value;
    }
    return std::random_device{}();
}

}  // namespace platform
