// Folder listing on Windows: FindFirstFileExW. Symbolic links and junctions
// (mount points) are reparse points that stand for another folder; other
// reparse points (such as cloud placeholders) are the folders themselves.
#include <windows.h>

#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

// Walks a folder with a Win32 search, whose first call already delivers an entry, and turns each
// one into a UTF-8 name and a kind. FindHandle ends the search on every return from ListFolder and
// skips a search that never opened. KindOf needs only the data the search filled in, so no entry
// is opened.
struct FindHandle {
    HANDLE handle;
    ~FindHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            FindClose(handle);
        }
    }
};

EntryKind KindOf(const WIN32_FIND_DATAW& data) {
    // dwReserved0 holds the reparse tag only when this attribute is set, so the attribute is
    // tested first. A junction also carries the directory attribute, so the link test must precede
    // the folder test.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
         data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
        return EntryKind::link;
    }
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder
                                                              : EntryKind::other;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& folder) {
    const std::wstring pattern = SystemPath(folder / L"*").native();
    WIN32_FIND_DATAW data{};
    FindHandle find{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
    if (find.handle == INVALID_HANDLE_VALUE) {
        // Saved before GetFileAttributesW, which may replace it.
        const DWORD error = GetLastError();
        // The root of an empty drive has not even "." and "..".
        const DWORD attributes = GetFileAttributesW(SystemPath(folder).c_str());
        if (error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::vector<FolderEntry>{};
        }
        return Result<std::vector<FolderEntry>>::Error("open " + Utf8(folder) + ": " +
                                                       SystemErrorText(error));
    }
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") {
            // In a do-while loop, continue still runs the condition, so the search moves on to the
            // next entry.
            continue;
        }
        entries.push_back({Narrow(name), KindOf(data)});
    } while (FindNextFileW(find.handle, &data));
    // FindNextFileW returns false at the end and on failure alike; only the error code separates a
    // complete list from a broken one, which is discarded.
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
        return Result<std::vector<FolderEntry>>::Error("readdir " + Utf8(folder) + ": " +
                                                       SystemErrorText(error));
    }
    return entries;
}

}  // namespace platform
