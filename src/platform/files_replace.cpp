// Whole-file replacement through a sibling file and a rename, flushed to disk
// at each step so that a power cut never leaves a replaced file empty.
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/paths.h"

namespace platform {

Status ReplaceFileContents(const std::filesystem::path& target, std::string_view contents,
                           unsigned permissions) {
    std::filesystem::path scratch;
    // Starts as an error so that the loop runs; each failed attempt puts its own error here, and
    // the last one is returned.
    Result<OutputFile> file = Status::Error("no free scratch name");
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        std::string name = ".";
        name += Utf8(target.filename());
        name += '.';
        name += std::to_string(RandomUint32());
        name += ".new";
        // The target "a.txt" gives a name like ".a.txt.123.new" in the same folder, so the rename
        // stays within one file system.
        scratch = target.parent_path() / PathFromUtf8(name);
        file = CreateNewFile(scratch, permissions);
    }
    if (!file) {
        return file.status();
    }
    Status written = file->Write(contents);
    // Flushed before the rename; otherwise the new name could reach the disk ahead of the
    // contents.
    if (written) {
        written = file->Flush();
    }
    // Closes in either case, but an earlier write or flush error is the one kept.
    if (Status closed = file->Close(); written && !closed) {
        written = closed;
    }
    if (written) {
        written = RenameOver(scratch, target);
    }
    if (written) {
        written = detail::FlushFolderOf(target);
    }
    // If just the folder flush failed, the target already holds the new contents and no scratch
    // file is left to remove.
    if (!written) {
        (void)detail::RemoveFile(scratch);
    }
    return written;
}

Status ReplaceFileWith(const std::filesystem::path& target, const std::filesystem::path& source) {
    if (Status flushed = detail::FlushFileAt(source); !flushed) {
        return flushed;
    }
    if (Status renamed = RenameOver(source, target); !renamed) {
        return renamed;
    }
    return detail::FlushFolderOf(target);
}

}  // namespace platform
