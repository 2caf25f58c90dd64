// What input files do alike on every system: ownership of the handle.
#include <utility>

#include "platform/input_file.h"

namespace platform {

InputFile::~InputFile() {
    Close();
}
InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

}  // namespace platform
