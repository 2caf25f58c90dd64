// Reading the directory of an ICO file (internal to the platform layer).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace platform::ico {

struct Image {
    int size = 0;  // width and height in pixels
    int bitsPerPixel = 0;
    std::span<const unsigned char> data;  // PNG or DIB, as stored
};

// The images of an ICO file, in the file's order; an error when the header,
// an entry or an image's bounds are wrong.
Result<std::vector<Image>> ReadImages(std::span<const unsigned char> file);

// The smallest image at least `size` pixels square, else the largest one.
const Image& Nearest(const std::vector<Image>& images, int size);

}  // namespace platform::ico
