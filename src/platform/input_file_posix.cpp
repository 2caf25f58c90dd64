// POSIX input files: open(2) with the kernel told to read ahead sequentially.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/input_file.h"

namespace platform {

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Result<InputFile>::Error("open " + path.string() + ": " + std::strerror(errno));
    }
    InputFile file;
    // From here `file` owns the descriptor, so the error return below closes it through the
    // destructor.
    file.handle_ = fd;
    struct stat info {};
    // A read-only open(2) succeeds on a folder, so that case needs its own check.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        return Result<InputFile>::Error("read " + path.string() + ": is a directory");
    }
    // Doubles the read-ahead window; only a hint, so a failure changes nothing.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

void InputFile::Close() {
    // Resetting the handle to -1 as it is closed makes a repeated `Close`, or the destructor after
    // a move, do nothing.
    if (handle_ >= 0) {
        ::close(static_cast<int>(std::exchange(handle_, -1)));
    }
}

Result<std::size_t> InputFile::Read(char* buffer, std::size_t size) {
    if (handle_ < 0) {
        return Result<std::size_t>::Error("read: file is not open");
    }
    // Only a read interrupted by a signal before it got any data is repeated. A count below `size`
    // is returned as it is and does not mean the end; only 0 does.
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return Result<std::size_t>::Error(std::string("read: ") + std::strerror(errno));
        }
    }
}

}  // namespace platform
