// Gzip unpacking of any bytes, fed in pieces of any size, under an output cap:
// a stream that would unpack beyond the cap is stopped with an error once it
// passes it, never held whole. Bytes packed by the writer unpack to themselves.
//
// Input: the first byte sets the size of the pieces, the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/result.h"
#include "patchset/patchset.h"

namespace {

// The most a fuzzed stream may unpack to.
constexpr std::uint64_t kOutputCap = 1 << 20;

// Unpacks `stream` in pieces of `piece` bytes into `out`, stopping with an
// error once the output would pass `cap`.
Status Unpack(std::string_view stream, std::size_t piece, std::uint64_t cap, std::string& out) {
    patchset::GzipReader reader;
    const patchset::ByteSink sink = [&](std::string_view bytes) -> Status {
        if (out.size() + bytes.size() > cap) {
            return Status::Error("gzip: unpacks to more than the cap");
        }
        out.append(bytes);
        return {};
    };
    while (!stream.empty()) {
        const std::string_view next = stream.substr(0, piece);
        stream.remove_prefix(next.size());
        if (Status written = reader.Write(next, sink); !written) {
            return written;
        }
    }
    return reader.Finish();
}

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] * 37u;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string out;
    (void)Unpack(stream, piece, kOutputCap, out);
    Check(out.size() <= kOutputCap);

    std::string packed;
    patchset::GzipWriter writer;
    const patchset::ByteSink keep = [&](std::string_view bytes) -> Status {
        packed.append(bytes);
        return {};
    };
    Check(writer.Write(stream, keep).ok() && writer.Finish(keep).ok());
    std::string unpacked;
    Check(Unpack(packed, piece, stream.size(), unpacked).ok());
    Check(unpacked == stream);
    return 0;
}
