// Whole buffers packed at once as gzip members, with libdeflate: it compresses
// a buffer held whole in memory far faster than a stream can be at the same
// ratio. Its header is fixed (no name, comment or time; OS "unknown"), and its
// output depends only on the input and the level.
#include <libdeflate.h>

#include "patchset/patchset.h"

namespace patchset {

namespace {

// Measured on game-like data against zlib's level 9: level 6 a few tenths of a
// percent larger at about five times the speed, level 5 2 % larger, level 9 no
// faster than zlib.
constexpr int kDeflateLevel = 6;

}  // namespace

struct GzipPacker::State {
    libdeflate_compressor* compressor = nullptr;
};

GzipPacker::GzipPacker() : state_(std::make_unique<State>()) {
    state_->compressor = libdeflate_alloc_compressor(kDeflateLevel);
}

GzipPacker::~GzipPacker() {
    libdeflate_free_compressor(state_->compressor);
}

Status GzipPacker::Pack(std::string_view raw, std::string& packed) {
    libdeflate_compressor* compressor = state_->compressor;
    packed.clear();
    if (compressor == nullptr) {
        return Status::Error("gzip: out of memory for the compressor");
    }
    packed.resize(libdeflate_gzip_compress_bound(compressor, raw.size()));
    const std::size_t length =
        libdeflate_gzip_compress(compressor, raw.data(), raw.size(), packed.data(), packed.size());
    if (length == 0) {
        packed.clear();
        return Status::Error("gzip: the packed member does not fit its bound");
    }
    packed.resize(length);
    return {};
}

Status GzipBuffer(std::string_view raw, std::string& packed) {
    return GzipPacker().Pack(raw, packed);
}

}  // namespace patchset
