// gzip streams over zlib: a level-9 writer with a fixed header and a reader
// that runs on across member boundaries.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "patchset/patchset.h"

namespace patchset {

namespace {

// zlib's windowBits for a 32 KiB window with a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
// OS byte 255 ("unknown"): zlib would write the build system's own code, and a
// patch set should not depend on where it was made.
constexpr int kUnknownOs = 255;

std::string ZlibError(const z_stream& stream, int code, std::string_view what) {
    std::string text = "gzip: ";
    text += what;
    text += ": ";
    text += stream.msg != nullptr ? stream.msg : zError(code);
    return text;
}

// zlib counts in uInt; larger pieces are fed in turns.
constexpr std::size_t kMaxFeed = UINT_MAX / 2;

}  // namespace

struct GzipWriter::State {
    z_stream stream{};
    gz_header header{};
    bool ready = false;
    bool finished = false;
    std::array<unsigned char, kBlockSize> out{};
    Status setup;
};

GzipWriter::GzipWriter(int level) : state_(std::make_unique<State>()) {
    State& s = *state_;
    int code = deflateInit2(&s.stream, level, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        s.setup = Status::Error(ZlibError(s.stream, code, "init"));
        return;
    }
    s.ready = true;
    s.header.os = kUnknownOs;  // text 0, time 0, no extra, name or comment
    code = deflateSetHeader(&s.stream, &s.header);
    if (code != Z_OK) {
        s.setup = Status::Error(ZlibError(s.stream, code, "header"));
    }
}

GzipWriter::~GzipWriter() {
    if (state_->ready) {
        deflateEnd(&state_->stream);
    }
}

Status GzipWriter::Pump(std::string_view bytes, int flush, const ByteSink& sink) {
    State& s = *state_;
    if (!s.setup) {
        return s.setup;
    }
    if (s.finished) {
        return Status::Error("gzip: write after the end of the stream");
    }
    do {
        const std::size_t piece = std::min(bytes.size(), kMaxFeed);
        s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        s.stream.avail_in = static_cast<uInt>(piece);
        const int pieceFlush = piece == bytes.size() ? flush : Z_NO_FLUSH;
        int code = Z_OK;
        do {
            s.stream.next_out = s.out.data();
            s.stream.avail_out = static_cast<uInt>(s.out.size());
            code = deflate(&s.stream, pieceFlush);
            if (code == Z_STREAM_ERROR) {
                return Status::Error(ZlibError(s.stream, code, "deflate"));
            }
            const std::size_t produced = s.out.size() - s.stream.avail_out;
            if (produced > 0) {
                if (Status written = sink(
                        std::string_view(reinterpret_cast<const char*>(s.out.data()), produced));
                    !written) {
                    return written;
                }
            }
        } while (s.stream.avail_out == 0 || (pieceFlush == Z_FINISH && code != Z_STREAM_END));
        bytes.remove_prefix(piece);
    } while (!bytes.empty());
    if (flush == Z_FINISH) {
        s.finished = true;
    }
    return {};
}

Status GzipWriter::Write(std::string_view bytes, const ByteSink& sink) {
    if (bytes.empty()) {
        return state_->setup;
    }
    return Pump(bytes, Z_NO_FLUSH, sink);
}

Status GzipWriter::Finish(const ByteSink& sink) {
    return Pump({}, Z_FINISH, sink);
}

struct GzipReader::State {
    z_stream stream{};
    bool ready = false;
    // Inside a member: its first byte was fed and its trailer not yet checked.
    bool inMember = false;
    bool sawMember = false;
    std::uint64_t unpacked = 0;
    // The first failure; the reader is spent once it holds one.
    Status health;
    std::array<unsigned char, kBlockSize> out{};
};

GzipReader::GzipReader() : state_(std::make_unique<State>()) {
    State& s = *state_;
    const int code = inflateInit2(&s.stream, kGzipWindowBits);
    if (code != Z_OK) {
        s.health = Status::Error(ZlibError(s.stream, code, "init"));
        return;
    }
    s.ready = true;
}

GzipReader::~GzipReader() {
    if (state_->ready) {
        inflateEnd(&state_->stream);
    }
}

std::uint64_t GzipReader::unpackedBytes() const {
    return state_->unpacked;
}

Status GzipReader::Write(std::string_view compressed, const ByteSink& sink) {
    State& s = *state_;
    while (s.health.ok() && !compressed.empty()) {
        const std::size_t piece = std::min(compressed.size(), kMaxFeed);
        s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        s.stream.avail_in = static_cast<uInt>(piece);
        bool pending = true;
        while (pending) {
            if (s.stream.avail_in > 0) {
                s.inMember = true;
                s.sawMember = true;
            }
            s.stream.next_out = s.out.data();
            s.stream.avail_out = static_cast<uInt>(s.out.size());
            const int code = inflate(&s.stream, Z_NO_FLUSH);
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                s.health = Status::Error(
                    ZlibError(s.stream, code, code == Z_DATA_ERROR ? "corrupt stream" : "inflate"));
                return s.health;
            }
            const std::size_t produced = s.out.size() - s.stream.avail_out;
            if (produced > 0) {
                s.unpacked += produced;
                if (Status written = sink(
                        std::string_view(reinterpret_cast<const char*>(s.out.data()), produced));
                    !written) {
                    s.health = written;
                    return written;
                }
            }
            if (code == Z_STREAM_END) {
                // The member's CRC-32 and length checked out; any bytes that
                // follow start the next member.
                s.inMember = false;
                inflateReset(&s.stream);
            }
            // A full output block may leave more output inside zlib.
            pending = s.stream.avail_in > 0 || s.stream.avail_out == 0;
        }
        compressed.remove_prefix(piece);
    }
    return s.health;
}

Status GzipReader::Finish() {
    State& s = *state_;
    if (!s.health.ok()) {
        return s.health;
    }
    if (!s.sawMember) {
        return Status::Error("gzip: empty input, not a gzip stream");
    }
    if (s.inMember) {
        return Status::Error("gzip: unexpected end of the stream (truncated file)");
    }
    return {};
}

}  // namespace patchset
