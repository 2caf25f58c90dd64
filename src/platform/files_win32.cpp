// Windows file services: CreateFileW with CREATE_NEW, attributes, WriteFile.
#include <windows.h>

#include <bcrypt.h>

#include <random>
#include <utility>

#include "platform/files.h"
#include "platform/files_internal.h"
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
    const DWORD attributes = GetFileAttributesW(SystemPath(folder).c_str());
    // A failed query is not reported here: the folder is taken as missing, and if something else
    // is wrong, the creation below gives the error.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? Status()
                   : Status::Error("mkdir " + Utf8(folder) + ": not a directory");
    }
    const std::filesystem::path parent = folder.parent_path();
    // The recursion stops at a root: "C:\" has no relative part. For "C:\a\b" the calls go to
    // "C:\a", then "C:\", and the missing folders are made on the way back.
    if (folder.has_relative_path() && !parent.empty() && parent != folder) {
        if (Status made = MakeFolders(parent, 0); !made) {
            return made;
        }
    }
    // The folder may have appeared since the attributes were read; that is success, as the caller
    // wanted it to exist.
    if (!CreateDirectoryW(SystemPath(folder).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return LastError("mkdir", folder);
    }
    return {};
}

Status RestrictToOwner(const std::filesystem::path& folder) {
    const std::filesystem::path system = SystemPath(folder);
    const DWORD attributes = GetFileAttributesW(system.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return LastError("stat", folder);
    }
    // Only the read-only bit is taken out; the other attributes, such as hidden, are written back
    // as they were.
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        !SetFileAttributesW(system.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return LastError("chmod", folder);
    }
    return {};
}

namespace {
// The path itself, not what it points to, is a link or another reparse point.
bool IsReparsePoint(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    // The failure value has all bits set, so it must be ruled out first, or a missing path would
    // pass as a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
}  // namespace

Result<PathState> Examine(const std::filesystem::path& path) {
    // Opened, so that a link answers for what it points to; folders need the
    // backup flag to be opened at all.
    HANDLE handle = CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            // A link whose target is gone fails to open as not found, but its own attributes can
            // still be read; the result is then `exists` false with `link` true.
            return PathState{false, false, 0, IsReparsePoint(path)};
        }
        return Result<PathState>::Error(SystemErrorText(error));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = GetFileInformationByHandle(handle, &info);
    // Saved before CloseHandle, which may change the thread's last error. The value has a meaning
    // only when `got` is false.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!got) {
        return Result<PathState>::Error(SystemErrorText(error));
    }
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The high half is widened before the shift, since a 32-bit value can't be shifted by 32. High
    // 1 and low 5 give 4294967301.
    const std::uintmax_t size =
        (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return PathState{true, folder, folder ? 0 : size, IsReparsePoint(path)};
}

OutputFile::~OutputFile() {
    (void)Close();
}
// The source is left at -1, so that just one of the two objects closes the handle.
OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // A self-move must do nothing: closing first would lose the very handle that is to be kept.
    if (this != &other) {
        (void)Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool OutputFile::isOpen() const {
    // -1 is also INVALID_HANDLE_VALUE seen as an integer, so closed and invalid are one state.
    return handle_ != -1;
}

Status OutputFile::Write(std::string_view data) {
    if (!isOpen()) {
        return Status::Error("write: file is not open");
    }
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 GiB: 2.5 GiB is
        // written as 1, 1 and 0.5. The loop moves on by what was really written, not by the
        // piece's size.
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr)) {
            return Status::Error("write: " + SystemErrorText(GetLastError()));
        }
        data.remove_prefix(written);
    }
    return {};
}

Status OutputFile::Flush() {
    if (!isOpen()) {
        return Status::Error("flush: file is not open");
    }
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
        return Status::Error("flush: " + SystemErrorText(GetLastError()));
    }
    return {};
}

Status OutputFile::FlushBeforeReplacing() {
    // This is the one wait for the contents, because `SyncFileSystemOf` does nothing here. It has
    // to come before the rename, or a power cut could leave the new name on unfinished contents.
    return Flush();
}

Status SyncFileSystemOf(const std::filesystem::path&) {
    return {};
}

Status OutputFile::Close() {
    if (!isOpen()) {
        return {};
    }
    // Cleared before the call, so that the destructor doesn't close the handle again, even when
    // this close fails.
    HANDLE file = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!CloseHandle(file)) {
        return Status::Error("close: " + SystemErrorText(GetLastError()));
    }
    return {};
}

namespace {
// A handle for writing, as `disposition` says.
Result<std::intptr_t> OpenForWriting(const std::filesystem::path& path, unsigned permissions,
                                     DWORD access, DWORD disposition) {
    // Without the owner's write bit the file is created read-only, as POSIX would.
    const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // The reparse point itself is opened, never what it points to, and then refused.
    HANDLE file = CreateFileW(SystemPath(path).c_str(), access | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                              attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastError("open", path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        // The message is built before CloseHandle, because `LastError` reads the thread's last
        // error, which closing may change.
        Status failed = LastError("open", path);
        CloseHandle(file);
        return failed;
    }
    // No `OutputFile` owns the handle yet, so each failing path in this function closes it itself.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(file);
        return Status::Error("open " + Utf8(path) + ": the path is a link");
    }
    // Ownership passes to the caller, which wraps the number in an `OutputFile`.
    return reinterpret_cast<std::intptr_t>(file);
}
}  // namespace

Result<OutputFile> CreateNewFile(const std::filesystem::path& path, unsigned permissions) {
    // CREATE_NEW fails when the name is taken, so an existing file is neither opened nor changed.
    Result<std::intptr_t> file = OpenForWriting(path, permissions, GENERIC_WRITE, CREATE_NEW);
    return file ? Result<OutputFile>(OutputFile(*file)) : file.status();
}

Result<OutputFile> OpenForAppend(const std::filesystem::path& path, unsigned permissions) {
    // With the append right and no general write right, the system places each write at the end of
    // the file, so no seek is needed here.
    Result<std::intptr_t> file = OpenForWriting(path, permissions, FILE_APPEND_DATA, OPEN_ALWAYS);
    return file ? Result<OutputFile>(OutputFile(*file)) : file.status();
}

Result<OutputFile> OpenEmptied(const std::filesystem::path& path, unsigned permissions) {
    // Emptied once the handle is known to be no reparse point.
    Result<std::intptr_t> file = OpenForWriting(path, permissions, GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) {
        return file.status();
    }
    // Takes ownership before the truncation, so that the early return below closes the file.
    // `handle` is just a borrowed copy.
    OutputFile opened(*file);
    const HANDLE handle = reinterpret_cast<HANDLE>(*file);
    // Cuts the file at the current position, which is 0 on a newly opened handle; the whole
    // contents go and writing begins at the start.
    if (!SetEndOfFile(handle)) {
        return LastError("truncate", path);
    }
    return opened;
}

Status RenameOver(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Written through: the new entry is on the disk when the call returns.
    if (!MoveFileExW(SystemPath(source).c_str(), SystemPath(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Copied at once, since building the message converts paths and may change the last error.
        // It also decides the kind, by which a caller can tell a held target from other failures.
        const DWORD error = GetLastError();
        // A target another program holds open without delete sharing.
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                          error == ERROR_LOCK_VIOLATION;
        return Status::Error(
            "rename " + Utf8(source) + " " + Utf8(target) + ": " + SystemErrorText(error),
            held ? ErrorKind::inUse : ErrorKind::failed);
    }
    return {};
}

namespace detail {

Status FlushFileAt(const std::filesystem::path& path) {
    // FlushFileBuffers demands write access, though nothing is written here. Full sharing lets the
    // open succeed beside other handles that share the file in turn.
    HANDLE file = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LastError("open", path);
    }
    const bool flushed = FlushFileBuffers(file);
    // Kept for the message below, as CloseHandle may replace it.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!flushed) {
        return Status::Error("flush " + Utf8(path) + ": " + SystemErrorText(error));
    }
    return {};
}

Status FlushFolderOf(const std::filesystem::path&) {
    return {};
}

Status RemoveFile(const std::filesystem::path& path) {
    // A file that is already gone is success. A missing parent folder gives a different code,
    // ERROR_PATH_NOT_FOUND, and stays an error.
    if (!DeleteFileW(SystemPath(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return LastError("remove", path);
    }
    return {};
}

}  // namespace detail

namespace {
void WriteHandle(DWORD which, std::string_view data) {
    HANDLE handle = GetStdHandle(which);
    // A program without a console may have no standard handle (null), and a failed query gives the
    // invalid value; the text is dropped in both cases.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // WriteFile requires this count when no OVERLAPPED is passed, although nobody reads it.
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
    // The null algorithm handle is allowed only together with the flag that picks the system's
    // preferred generator. 0 is success; any other status leads to the standard library's source
    // below.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        return value;
    }
    return std::random_device{}();
}

}  // namespace platform
