// Content-defined pieces: a gear hash rolls over the bytes and a piece ends
// where its top bits are all zero, so a boundary depends only on the bytes
// just before it. FastCDC's normalised cut: a harder condition before the
// average length, an easier one after it, which keeps the lengths close to
// the average; nothing is cut before the minimum, everything at the maximum.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <array>
#include <charconv>
#include <cstring>

#include "patchset/patchset.h"

namespace patchset {
namespace {

// The gear table: 256 fixed pseudo-random words (SplitMix64 from a fixed
// seed). Changing it changes every boundary, so it never changes.
constexpr std::array<std::uint64_t, 256> MakeGear() {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0x6c61756e63686572ULL;
    for (std::uint64_t& word : gear) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// The top bits tested: log2(average) + 2 before the average, - 2 after it.
constexpr std::uint64_t TopBits(int count) {
    return ~std::uint64_t{0} << (64 - count);
}
constexpr int kAverageBits = 17;
static_assert(std::size_t{1} << kAverageBits == kAvgPiece);
constexpr std::uint64_t kHardMask = TopBits(kAverageBits + 2);
constexpr std::uint64_t kEasyMask = TopBits(kAverageBits - 2);

// The splitter's buffer: a whole maximal piece and as much again, so that the
// rest is moved to the front (and the buffer topped up) once per `kMaxPiece`
// read, not once per piece.
constexpr std::size_t kSplitterBuffer = 2 * kMaxPiece;

}  // namespace

std::size_t PieceLength(std::string_view bytes) {
    if (bytes.size() <= kMinPiece) {
        return bytes.size();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t end = std::min(bytes.size(), kMaxPiece);
    const std::size_t normal = std::min(end, kAvgPiece);
    std::uint64_t hash = 0;
    std::size_t i = kMinPiece;
    for (; i < normal; ++i) {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & kHardMask) == 0) {
            return i + 1;
        }
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & kEasyMask) == 0) {
            return i + 1;
        }
    }
    return end;
}

PieceHash HashPiece(std::string_view bytes) {
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return PieceHash{hash.high64, hash.low64};
}

std::string PieceHashText(const PieceHash& hash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[15 - i] = kHex[(hash.high >> (4 * i)) & 0xF];
        text[31 - i] = kHex[(hash.low >> (4 * i)) & 0xF];
    }
    return text;
}

std::optional<PieceHash> ParsePieceHash(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    PieceHash hash;
    std::from_chars(text.data(), text.data() + 16, hash.high, 16);
    std::from_chars(text.data() + 16, text.data() + 32, hash.low, 16);
    return hash;
}

std::uint64_t PublishedSize(const std::vector<Piece>& pieces) {
    return pieces.empty() ? 0 : pieces.back().memberOffset + pieces.back().memberLength;
}

Result<PieceSplitter> PieceSplitter::Open(const std::filesystem::path& path) {
    Result<platform::InputFile> file = platform::InputFile::Open(path);
    if (!file) {
        return file.status();
    }
    PieceSplitter splitter;
    splitter.file_ = std::move(*file);
    splitter.buffer_ = std::make_unique<char[]>(kSplitterBuffer);
    return splitter;
}

// Tops the buffer up until it holds a whole maximal piece, or the rest of the file.
Status PieceSplitter::Fill() {
    if (end_ - begin_ >= kMaxPiece || atEnd_) {
        return {};
    }
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < kSplitterBuffer && !atEnd_) {
        Result<std::size_t> got = file_.Read(buffer_.get() + end_, kSplitterBuffer - end_);
        if (!got) {
            return got.status();
        }
        atEnd_ = *got == 0;
        end_ += *got;
    }
    return {};
}

Result<std::string_view> PieceSplitter::Next() {
    if (Status filled = Fill(); !filled) {
        return filled;
    }
    const std::string_view rest(buffer_.get() + begin_, end_ - begin_);
    const std::string_view piece = rest.substr(0, PieceLength(rest));
    begin_ += piece.size();
    offset_ = next_;
    next_ += piece.size();
    return piece;
}

}  // namespace patchset
