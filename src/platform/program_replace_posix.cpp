// Replacing a program on POSIX: a hard link keeps the old one, a rename puts
// the new one over it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/program_replace.h"

namespace platform {

namespace {

Status Failed(std::string_view what, const std::filesystem::path& path, int error) {
    return Status::Error(std::string(what) + " " + Utf8(path) + ": " + std::strerror(error));
}

// `backup` becomes another name of `target`'s file, or, where the file system
// has no hard links, a flushed copy of it.
Status KeepAside(const std::filesystem::path& target, const std::filesystem::path& backup) {
    if (::link(target.c_str(), backup.c_str()) == 0) {
        return {};
    }
    std::error_code ec;
    std::filesystem::copy_file(target, backup, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
        return Status::Error("copy " + Utf8(target) + " " + Utf8(backup) + ": " + ec.message());
    }
    return detail::FlushFileAt(backup);
}

}  // namespace

Status ReplaceProgram(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const std::filesystem::path& backup) {
    if (::chmod(replacement.c_str(), 0700) != 0) {
        return Failed("chmod", replacement, errno);
    }
    if (Status flushed = detail::FlushFileAt(replacement); !flushed) {
        return flushed;
    }
    // One that can't go (a program still running from it) fails the step
    // that needs its name, with that step's reason.
    (void)detail::RemoveFile(backup);
    struct stat installed {};
    if (::lstat(target.c_str(), &installed) == 0) {
        if (Status kept = KeepAside(target, backup); !kept) {
            return kept;
        }
    } else if (errno != ENOENT) {
        return Failed("stat", target, errno);
    }
    if (::rename(replacement.c_str(), target.c_str()) != 0) {
        return Failed("rename " + Utf8(replacement), target, errno);
    }
    return detail::FlushFolderOf(target);
}

}  // namespace platform
