// A whole piece packed at once as one gzip member. Each thread keeps one
// deflate state and resets it for the next piece: setting a level-9 state up
// costs about 400 KiB of fresh memory, and doing that for every piece on every
// worker made the workers wait on the system's memory map more than they
// compressed.
#include <zlib.h>

#include "patchset/patchset.h"

namespace patchset {
namespace {

// As `GzipWriter` makes them: level 9, the largest window and memory, no
// name, comment or time, OS byte 255.
struct Deflater {
    z_stream stream{};
    gz_header header{};
    bool ready = false;
    Deflater() {
        ready = deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
        header.os = 255;
    }
    ~Deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

Status GzipBuffer(std::string_view raw, std::string& packed) {
    thread_local Deflater deflater;
    z_stream& stream = deflater.stream;
    if (!deflater.ready || deflateReset(&stream) != Z_OK ||
        deflateSetHeader(&stream, &deflater.header) != Z_OK) {
        return Status::Error("gzip: the compressor can't be set up");
    }
    if (raw.size() > kMaxPiece) {
        return Status::Error("gzip: a piece of " + std::to_string(raw.size()) + " bytes");
    }
    // The bound holds for any input, so one call finishes the member.
    packed.resize(deflateBound(&stream, static_cast<uLong>(raw.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        return Status::Error(std::string("gzip: ") +
                             (stream.msg != nullptr ? stream.msg : "deflate"));
    }
    packed.resize(stream.total_out);
    return {};
}

}  // namespace patchset
