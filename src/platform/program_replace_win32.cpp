// Replacing a program on Windows: a copy of the old program as the backup,
// then a rename over it, which replaces the file in one step. A running
// program can't be renamed over; ReplaceFileW then renames it aside (a
// running program may be renamed) and the new one to its name. (A hard link
// as the backup would be the running program's file too, which can't be
// removed to make way for ReplaceFileW's.)
#include <windows.h>

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/program_replace.h"
#include "platform/text_win32.h"

namespace platform {

namespace {

Status Failed(std::string_view what, const std::filesystem::path& path, DWORD error) {
    return Status::Error(std::string(what) + " " + Utf8(path) + ": " + SystemErrorText(error));
}

bool Exists(const std::filesystem::path& path) {
    return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// For a program that runs: the old one goes to `backup`, the new one to its name.
Status ReplaceRunning(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const std::filesystem::path& backup) {
    (void)detail::RemoveFile(backup);
    if (ReplaceFileW(
            SystemPath(target).c_str(), SystemPath(replacement).c_str(), SystemPath(backup).c_str(),
            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old program went to the backup name, the new one kept its own:
        // the new one goes in now, or the old one back.
        if (MoveOver(replacement, target)) {
            return {};
        }
        const DWORD moveError = GetLastError();
        MoveOver(backup, target);
        return Failed("rename " + Utf8(replacement), target, moveError);
    }
    return Failed("replace", target, error);
}

}  // namespace

Status ReplaceProgram(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const std::filesystem::path& backup) {
    if (Status flushed = detail::FlushFileAt(replacement); !flushed) {
        return flushed;
    }
    // One that can't go (a program still running from it) fails the step
    // that needs its name, with that step's reason.
    (void)detail::RemoveFile(backup);
    if (Exists(target)) {
        if (!CopyFileW(SystemPath(target).c_str(), SystemPath(backup).c_str(), FALSE)) {
            return Failed("keep a copy of", target, GetLastError());
        }
        if (Status flushed = detail::FlushFileAt(backup); !flushed) {
            return flushed;
        }
    }
    if (MoveOver(replacement, target)) {
        return {};
    }
    const DWORD error = GetLastError();
    if (Exists(target) && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
        return ReplaceRunning(target, replacement, backup);
    }
    return Failed("rename " + Utf8(replacement), target, error);
}

}  // namespace platform
