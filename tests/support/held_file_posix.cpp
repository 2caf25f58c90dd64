// Held by the immutable flag of the file system.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/held_file.h"

namespace testing_support {
namespace {

// Reads the flags before writing them, so the file's other flags survive and only the immutable
// bit changes. False if the file can't be opened or either call fails.
bool SetImmutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

HeldFile::HeldFile(const std::filesystem::path& path) : path_(path) {
    held_ = SetImmutable(path_, true);
}

HeldFile::~HeldFile() {
    // Clears only what the constructor set; a flag left behind would keep the file from being
    // deleted.
    if (held_) {
        SetImmutable(path_, false);
    }
}

bool HeldFile::byAnotherProgram() {
    return false;
}

}  // namespace testing_support
