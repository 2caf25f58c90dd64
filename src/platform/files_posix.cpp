// POSIX file services: mkdir with modes, O_EXCL creation, write(2).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace platform {

namespace {

// Takes the error as a value, so that a caller can save errno before a clean-up call such as close
// changes it.
Status ErrnoStatus(std::string_view what, const std::filesystem::path& path, int error) {
    return Status::Error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

Status MakeFolders(const std::filesystem::path& folder, unsigned permissions) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode)
                   ? Status()
                   : Status::Error("mkdir " + folder.string() + ": not a directory");
    }
    // Parents are made first, by recursion: for "a/b/c" with only "a" present, the calls go down
    // to "a", which returns at once, then "b" and "c" are made on the way back. A single relative
    // name has no parent and the root is its own parent; both end the recursion.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (Status parent = MakeFolders(folder.parent_path(), permissions); !parent) {
            return parent;
        }
    }
    // EEXIST means that another thread or process made the folder after the stat above, which is
    // as good as making it here.
    if (::mkdir(folder.c_str(), permissions) != 0 && errno != EEXIST) {
        return ErrnoStatus("mkdir", folder, errno);
    }
    return {};
}

Status RestrictToOwner(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return ErrnoStatus("stat", folder, errno);
    }
    // The mask takes in the set-id and sticky bits as well, so 01700 counts as different and is
    // changed to 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return ErrnoStatus("chmod", folder, errno);
    }
    return {};
}

Result<PathState> Examine(const std::filesystem::path& path) {
    struct stat info {};
    // Asked with lstat first, because the stat below follows the link and overwrites `info`. A
    // link to nothing thus gives `exists` false with `link` true.
    const bool link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR arises when a parent in the path is a plain file, as in "file/x"; nothing can
        // exist there, so it counts as missing too.
        if (errno == ENOENT || errno == ENOTDIR) {
            return PathState{false, false, 0, link};
        }
        return Result<PathState>::Error(std::strerror(errno));
    }
    const bool folder = S_ISDIR(info.st_mode);
    return PathState{true, folder, folder ? 0 : static_cast<std::uintmax_t>(info.st_size), link};
}

OutputFile::~OutputFile() {
    (void)Close();
}
OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // Without this test a self-move would close the file and leave the object empty.
    if (this != &other) {
        (void)Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool OutputFile::isOpen() const {
    return handle_ >= 0;
}

Status OutputFile::Write(std::string_view data) {
    if (!isOpen()) {
        return Status::Error("write: file is not open");
    }
    // write may take only part of the data: if it takes 4 of 10 bytes, the next round passes the
    // other 6. After EINTR nothing was written, so the same piece is tried again.
    while (!data.empty()) {
        const ssize_t written = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Status::Error(std::string("write: ") + std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status OutputFile::Flush() {
    if (!isOpen()) {
        return Status::Error("fsync: file is not open");
    }
    if (::fsync(static_cast<int>(handle_)) != 0) {
        return Status::Error(std::string("fsync: ") + std::strerror(errno));
    }
    return {};
}

Status OutputFile::FlushBeforeReplacing() {
    // Starts the file's way to the disk without waiting for it, so that the
    // one `SyncFileSystemOf` at the end finds little left to write.
    if (isOpen()) {
        (void)::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Success even for a closed file or a start that failed, unlike `Flush`; a caller that needs
    // the data on the disk must still wait by `SyncFileSystemOf`.
    return {};
}

Status SyncFileSystemOf(const std::filesystem::path& folder) {
    // syncfs accepts any descriptor on the file system; the folder is opened only to supply one.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return ErrnoStatus("open", folder, errno);
    }
    const int synced = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    return synced == 0 ? Status() : ErrnoStatus("syncfs", folder, error);
}

Status OutputFile::Close() {
    if (!isOpen()) {
        return {};
    }
    // The member is cleared before the call, so a failed close is not repeated by the destructor.
    // Linux frees the descriptor even then, and a second close could hit a file that another
    // thread has since opened under the same number.
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) {
        return Status::Error(std::string("close: ") + std::strerror(errno));
    }
    return {};
}

namespace {
// A descriptor for writing, created when missing.
Result<std::intptr_t> OpenForWriting(const std::filesystem::path& path, unsigned permissions,
                                     int flags) {
    // O_NOFOLLOW makes a final link fail here, while links among the parent folders are still
    // followed. `permissions` matters only when the file is created, and the process umask may
    // take bits away from it.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, permissions);
    if (fd < 0) {
        return ErrnoStatus("open", path, errno);
    }
    return fd;
}
}  // namespace

Result<OutputFile> CreateNewFile(const std::filesystem::path& path, unsigned permissions) {
    Result<std::intptr_t> fd = OpenForWriting(path, permissions, O_EXCL);
    return fd ? Result<OutputFile>(OutputFile(*fd)) : fd.status();
}

Result<OutputFile> OpenForAppend(const std::filesystem::path& path, unsigned permissions) {
    // With O_APPEND the system moves to the end of the file at each write, so data added by
    // another writer meanwhile is not overwritten.
    Result<std::intptr_t> fd = OpenForWriting(path, permissions, O_APPEND);
    return fd ? Result<OutputFile>(OutputFile(*fd)) : fd.status();
}

Result<OutputFile> OpenEmptied(const std::filesystem::path& path, unsigned permissions) {
    Result<std::intptr_t> fd = OpenForWriting(path, permissions, O_TRUNC);
    return fd ? Result<OutputFile>(OutputFile(*fd)) : fd.status();
}

Status RenameOver(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return Status::Error("rename " + source.string() + " " + target.string() + ": " +
                             std::strerror(errno));
    }
    return {};
}

namespace detail {

namespace {
Status FsyncPath(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return ErrnoStatus("open", path, errno);
    }
    // fsync needs no write access, which lets the same helper serve files and folders, both opened
    // read-only.
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    return synced == 0 ? Status() : ErrnoStatus("fsync", path, error);
}
}  // namespace

Status FlushFileAt(const std::filesystem::path& path) {
    return FsyncPath(path, O_RDONLY);
}

Status FlushFolderOf(const std::filesystem::path& path) {
    // A bare file name has no parent path; its entry lies in the current folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return FsyncPath(folder, O_RDONLY | O_DIRECTORY);
}

Status RemoveFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return ErrnoStatus("remove", path, errno);
    }
    return {};
}

}  // namespace detail

namespace {
void WriteFd(int fd, std::string_view data) {
    // Unlike `OutputFile::Write`, this drops the rest on an error. It also stops at a write of 0
    // bytes, which would otherwise repeat forever.
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}
}  // namespace

void WriteStdout(std::string_view data) {
    WriteFd(STDOUT_FILENO, data);
}
void WriteStderr(std::string_view data) {
    WriteFd(STDERR_FILENO, data);
}

std::uint32_t RandomUint32() {
    std::uint32_t value = 0;
    // Only a full 4 bytes count. A failure returns -1, which becomes a huge unsigned number in
    // this comparison and so also leads to the fallback.
    if (::getrandom(&value, sizeof value, 0) == sizeof value) {
        return value;
    }
    return std::random_device{}();
}

}  // namespace platform
