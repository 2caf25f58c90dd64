// Files read once from start to end (hashing, copying, unpacking): the system
// is told so, so that it reads further ahead and keeps less behind. Safe from
// any thread; an `InputFile` belongs to one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace platform {

// A file open for reading in order, closed on destruction.
class InputFile {
  public:
    // Fails on a file that can't be opened, and on a folder.
    static Result<InputFile> Open(const std::filesystem::path& path);

    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to `size` bytes into `buffer`; 0 at the end of the file.
    Result<std::size_t> Read(char* buffer, std::size_t size);

  private:
    void Close();
    // The system's handle (a descriptor, or a HANDLE); -1 when closed.
    std::intptr_t handle_ = -1;
};

}  // namespace platform
