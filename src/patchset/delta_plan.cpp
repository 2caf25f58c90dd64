// Matching an old copy's pieces to a new file's: only the hashes the new file
// lists are remembered from the old copy, so the plan costs memory for the
// new file's pieces, never for the old copy's size. A large old copy is
// sampled first, so that one with nothing in common (a file rewritten whole)
// is not read whole for nothing.
#include <fstream>
#include <random>
#include <unordered_map>

#include "patchset/patchset.h"
#include "platform/paths.h"

namespace patchset {
namespace {

// Both halves, mixed under a seed of this process: the hashes come from a
// manifest, and a table of them that shares any fixed function of their bits
// must not make every lookup walk one bucket.
struct PieceHashKey {
    std::size_t operator()(const PieceHash& hash) const {
        static const std::uint64_t seed = std::random_device()() * 0x9E3779B97F4A7C15ull | 1;
        std::uint64_t mixed = (hash.high ^ seed) * 0xFF51AFD7ED558CCDull;
        mixed ^= (mixed >> 33) ^ hash.low;
        mixed *= 0xC4CEB9FE1A85EC53ull;
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
};

// Planning asks the stop once per this many pieces.
constexpr std::size_t kStopEvery = 4096;

bool Stopped(const StopCheck& stop, std::size_t index) {
    return index % kStopEvery == 0 && stop && stop();
}

// Appends a step, merged into the one before when it goes on from there.
void AddStep(DeltaPlan& plan, const DeltaStep& step) {
    if (!plan.steps.empty() && plan.steps.back().kind == step.kind) {
        DeltaStep& last = plan.steps.back();
        const bool follows = step.kind == DeltaStep::Kind::fetch
                                 ? last.memberOffset + last.memberLength == step.memberOffset
                                 : last.oldOffset + last.length == step.oldOffset;
        if (follows) {
            last.pieceCount += step.pieceCount;
            last.length += step.length;
            last.memberLength += step.memberLength;
            return;
        }
    }
    if (step.kind == DeltaStep::Kind::fetch) {
        ++plan.ranges;
    }
    plan.steps.push_back(step);
}

// Where the old copy has a piece's bytes.
struct OldPiece {
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    bool seen = false;
};
using FoundPieces = std::unordered_map<PieceHash, OldPiece, PieceHashKey>;

bool Listed(const FoundPieces& found, std::string_view piece) {
    const auto match = found.find(HashPiece(piece));
    return match != found.end() && match->second.length == piece.size();
}

// Old copies from this size on are sampled before they are read whole: a few
// windows spread evenly over the copy, from its first bytes to its last.
constexpr std::uint64_t kSampledFrom = std::uint64_t{64} << 20;
constexpr int kSamples = 8;
constexpr std::size_t kSampleBytes = 2 * kMaxPiece;

// Whether the samples of the old copy share a piece with the new file. Each
// window is cut from its own start; such cuts fall in step with the whole
// file's within a piece or two, so every piece but a window's first and its
// last (cut off by the window's end) is one the whole file has too. True also
// when a window holds no such piece to judge by, or can't be read.
bool SamplesShare(const std::filesystem::path& oldFile, std::uint64_t size,
                  const FoundPieces& found) {
    std::ifstream in(platform::SystemPath(oldFile), std::ios::binary);
    std::string window(kSampleBytes, '\0');
    for (int sample = 0; sample < kSamples; ++sample) {
        in.seekg(static_cast<std::streamoff>((size - kSampleBytes) * sample / (kSamples - 1)));
        in.read(window.data(), static_cast<std::streamsize>(window.size()));
        if (!in || static_cast<std::size_t>(in.gcount()) != window.size()) {
            return true;
        }
        const std::string_view bytes(window);
        bool judged = false;
        std::size_t at = PieceLength(bytes);
        for (std::size_t length = 0; at < bytes.size(); at += length) {
            length = PieceLength(bytes.substr(at));
            if (at + length == bytes.size()) {
                break;
            }
            judged = true;
            if (Listed(found, bytes.substr(at, length))) {
                return true;
            }
        }
        if (!judged) {
            return true;
        }
    }
    return false;
}

// Reads the whole old copy, noting where it has each piece the new file lists.
Status FindPieces(const std::filesystem::path& oldFile, FoundPieces& found, const StopCheck& stop) {
    Result<PieceSplitter> splitter = PieceSplitter::Open(oldFile);
    if (!splitter) {
        return splitter.status();
    }
    for (;;) {
        if (stop && stop()) {
            return Status::Error(std::string(kStopped));
        }
        Result<std::string_view> piece = splitter->Next();
        if (!piece) {
            return piece.status();
        }
        if (piece->empty()) {
            return {};
        }
        const auto match = found.find(HashPiece(*piece));
        if (match != found.end() && !match->second.seen && match->second.length == piece->size()) {
            match->second.offset = splitter->offset();
            match->second.seen = true;
        }
    }
}

}  // namespace

Result<DeltaPlan> PlanDelta(const std::filesystem::path& oldFile, const std::vector<Piece>& pieces,
                            const StopCheck& stop) {
    const auto stopped = [] { return Result<DeltaPlan>::Error("stopped"); };
    FoundPieces found;
    found.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (Stopped(stop, i)) {
            return stopped();
        }
        found.emplace(pieces[i].hash, OldPiece{pieces[i].length});
    }
    const Result<platform::PathState> state = platform::Examine(oldFile);
    if (!state || !state->exists || state->folder) {
        return Result<DeltaPlan>::Error("the old copy " + platform::Utf8(oldFile) +
                                        " can't be read");
    }
    if (state->size < kSampledFrom || SamplesShare(oldFile, state->size, found)) {
        if (Status read = FindPieces(oldFile, found, stop); !read) {
            return read;
        }
    }

    DeltaPlan plan;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (Stopped(stop, i)) {
            return stopped();
        }
        const Piece& piece = pieces[i];
        const OldPiece& old = found.at(piece.hash);
        DeltaStep step;
        step.firstPiece = i;
        step.pieceCount = 1;
        step.length = piece.length;
        if (old.seen) {
            step.kind = DeltaStep::Kind::copy;
            step.oldOffset = old.offset;
            plan.reusedBytes += piece.length;
        } else {
            step.kind = DeltaStep::Kind::fetch;
            step.memberOffset = piece.memberOffset;
            step.memberLength = piece.memberLength;
            plan.fetchBytes += piece.memberLength;
        }
        AddStep(plan, step);
    }
    return plan;
}

}  // namespace patchset
