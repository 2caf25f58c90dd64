// Held open without delete sharing, as a running program holds its files.
#include <windows.h>

#include "support/held_file.h"

namespace testing_support {

HeldFile::HeldFile(const std::filesystem::path& path) : path_(path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = file != INVALID_HANDLE_VALUE;
    handle_ = held_ ? file : nullptr;
}

HeldFile::~HeldFile() {
    if (held_) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

bool HeldFile::byAnotherProgram() {
    return true;
}

}  // namespace testing_support
