// File-system services whose behaviour differs between the systems: folders
// with permission bits, owner-only folders, exclusive creation, the standard
// output stream. Safe from any thread; an `OutputFile` belongs to one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace platform {

// Creates `folder` and its missing parents with `permissions` (POSIX bits;
// ignored on Windows). A folder that exists already, or that another thread
// creates meanwhile, is success.
Status MakeFolders(const std::filesystem::path& folder, unsigned permissions);

// Makes an existing folder private to its owner: permission bits 0700 on
// POSIX (changed only when they differ); on Windows the read-only attribute
// is cleared.
Status RestrictToOwner(const std::filesystem::path& folder);

// What a path names, following a final link.
struct PathState {
    bool exists = false;
    bool folder = false;
    std::uintmax_t size = 0;  // of a file; 0 for a folder
    // The path itself is a link (on Windows any reparse point), whether or
    // not what it points to exists.
    bool link = false;
};
// A path that doesn't exist is no error (`exists` false); any other failure is
// the system's message alone.
Result<PathState> Examine(const std::filesystem::path& path);

// A file open for writing, closed on destruction.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const;
    // Writes all of `data` in one call where the system allows.
    Status Write(std::string_view data);
    // Waits until everything written has reached the disk.
    Status Flush();
    // `Flush` where a replaced file must reach the disk on its own (Windows);
    // elsewhere its writing is only started, and `SyncFileSystemOf` waits for
    // every replaced file at once.
    Status FlushBeforeReplacing();
    Status Close();

  private:
    friend Result<OutputFile> CreateNewFile(const std::filesystem::path& path,
                                            unsigned permissions);
    friend Result<OutputFile> OpenForAppend(const std::filesystem::path& path,
                                            unsigned permissions);
    friend Result<OutputFile> OpenEmptied(const std::filesystem::path& path, unsigned permissions);
    explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
    // The system's handle (a descriptor, or a HANDLE); -1 when closed.
    std::intptr_t handle_ = -1;
};

// The opening calls below never follow a final link: a path that is a link
// (on Windows, any reparse point) is an error, so that a link planted in a
// folder other users can write never leads the launcher's writes elsewhere.

// Creates a file that must not exist yet (exclusive creation).
Result<OutputFile> CreateNewFile(const std::filesystem::path& path, unsigned permissions);

// Opens a file for writing at its end, creating it (with `permissions`) when
// it does not exist; what it holds stays.
Result<OutputFile> OpenForAppend(const std::filesystem::path& path, unsigned permissions);

// Opens a file for writing from its start, emptied, creating it (with
// `permissions`) when it does not exist.
Result<OutputFile> OpenEmptied(const std::filesystem::path& path, unsigned permissions);

// Replaces the contents of `target` whole: writes them to a new file beside
// it (created with `permissions`) and renames that over `target`, so an
// interruption or a power cut leaves either the old file or the new one,
// never a part.
Status ReplaceFileContents(const std::filesystem::path& target, std::string_view contents,
                           unsigned permissions);

// Renames the finished file `source` over `target` (in the same folder) so
// that a power cut leaves one of the two whole: `source` reaches the disk
// first, then the rename, then the folder's entry.
Status ReplaceFileWith(const std::filesystem::path& target, const std::filesystem::path& source);

// Renames `source` to `target`, replacing a file there. Fails with the kind
// `ErrorKind::inUse` when another program holds `target` open (Windows).
Status RenameOver(const std::filesystem::path& source, const std::filesystem::path& target);

// Waits until what was written to the file system holding `folder` has
// reached the disk (Linux: one syncfs); nothing where each replaced file is
// flushed on its own (Windows: `OutputFile::FlushBeforeReplacing`).
Status SyncFileSystemOf(const std::filesystem::path& folder);

// One write of `data` to standard output; failures are ignored (a GUI
// program may have none).
void WriteStdout(std::string_view data);
void WriteStderr(std::string_view data);

// Uniformly random bits from the system's generator.
std::uint32_t RandomUint32();

}  // namespace platform
