// Folder listing on Linux: readdir, with lstat where the entry type is unknown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/folders.h"
#include "platform/paths.h"

namespace platform {

namespace {

// Reads a folder through one directory stream and gives each entry a kind without following links.
// The type that readdir supplies is used where there is one, and KindOfMode decides from the file
// mode otherwise. CloseDir closes the stream on every way out of ListFolder.
struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

EntryKind KindOfMode(mode_t mode) {
    if (S_ISLNK(mode)) {
        return EntryKind::link;
    }
    return S_ISDIR(mode) ? EntryKind::folder : EntryKind::other;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, CloseDir> dir(opendir(folder.c_str()));
    if (!dir) {
        return Result<std::vector<FolderEntry>>::Error("open " + Utf8(folder) + ": " +
                                                       std::strerror(errno));
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so only a cleared errno tells them apart.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return Result<std::vector<FolderEntry>>::Error("readdir " + Utf8(folder) + ": " +
                                                               std::strerror(errno));
            }
            break;
        }
        // Copied, since the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        EntryKind kind = EntryKind::other;
        if (entry->d_type == DT_DIR) {
            kind = EntryKind::folder;
        } else if (entry->d_type == DT_LNK) {
            kind = EntryKind::link;
        } else if (entry->d_type == DT_UNKNOWN) {
            struct stat state {};
            // If this fails, for instance because the entry was just deleted, it is still listed,
            // as other.
            if (fstatat(dirfd(dir.get()), entry->d_name, &state, AT_SYMLINK_NOFOLLOW) == 0) {
                kind = KindOfMode(state.st_mode);
            }
        }
        entries.push_back({name, kind});
    }
    return entries;
}

}  // namespace platform
