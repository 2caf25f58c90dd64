// ICO files: a six-byte header (0, type 1, count) and sixteen-byte entries
// pointing at the images; a width or height of 0 stands for 256.
#include "platform/ico_file.h"

#include <string>

namespace platform::ico {
namespace {

// Starts at the last byte, the most significant one: 00 01 reads as 256. The caller checks that
// `at + width` lies inside `bytes`.
std::uint32_t Little(std::span<const unsigned char> bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

}  // namespace

Result<std::vector<Image>> ReadImages(std::span<const unsigned char> file) {
    if (file.size() < 6 || Little(file, 0, 2) != 0 || Little(file, 2, 2) != 1) {
        return Result<std::vector<Image>>::Error("icon data is not an ICO file");
    }
    const std::size_t count = Little(file, 4, 2);
    // `count` is at most 65535, so the product can't overflow. Two images need 6 + 32 = 38 bytes.
    if (count == 0 || file.size() < 6 + 16 * count) {
        return Result<std::vector<Image>>::Error("icon data has no complete image directory");
    }
    std::vector<Image> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::size_t length = Little(file, entry + 8, 4);
        const std::size_t offset = Little(file, entry + 12, 4);
        // The offset is tested first so that the subtraction can't wrap; `offset + length` could,
        // where `size_t` has 32 bits.
        if (length == 0 || offset > file.size() || length > file.size() - offset) {
            return Result<std::vector<Image>>::Error("icon image " + std::to_string(i + 1) +
                                                     " lies outside the icon data");
        }
        Image image;
        image.size = file[entry] == 0 ? 256 : file[entry];
        image.bitsPerPixel = static_cast<int>(Little(file, entry + 6, 2));
        // A view, not a copy: the bytes of `file` must outlive the returned images.
        image.data = file.subspan(offset, length);
        images.push_back(image);
    }
    return images;
}

// `images` must not be empty, which a successful `ReadImages` ensures. From 16, 32 and 48, a
// `size` of 24 picks 32 and a `size` of 64 picks 48. Among equal sizes the first wins, whatever
// its colour depth. The reference points into `images`.
const Image& Nearest(const std::vector<Image>& images, int size) {
    const Image* best = &images.front();
    for (const Image& image : images) {
        const bool fits = image.size >= size;
        const bool bestFits = best->size >= size;
        if ((fits && (!bestFits || image.size < best->size)) ||
            (!fits && !bestFits && image.size > best->size)) {
            best = &image;
        }
    }
    return *best;
}

}  // namespace platform::ico
