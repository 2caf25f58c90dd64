// Matching an old copy's pieces to a new file's: only the hashes the new file
// lists are remembered from the old copy, so the plan costs memory for the
// new file's pieces, never for the old copy's size.
#include <unordered_map>

#include "patchset/patchset.h"

namespace patchset {
namespace {

struct PieceHashKey {
    std::size_t operator()(const PieceHash& hash) const {
        return static_cast<std::size_t>(hash.low);
    }
};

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

}  // namespace

Result<DeltaPlan> PlanDelta(const std::filesystem::path& oldFile, const std::vector<Piece>& pieces,
                            const StopCheck& stop) {
    std::unordered_map<PieceHash, OldPiece, PieceHashKey> found;
    found.reserve(pieces.size());
    for (const Piece& piece : pieces) {
        found.emplace(piece.hash, OldPiece{piece.length});
    }
    Result<PieceSplitter> splitter = PieceSplitter::Open(oldFile);
    if (!splitter) {
        return splitter.status();
    }
    for (;;) {
        if (stop && stop()) {
            return Result<DeltaPlan>::Error(std::string(kStopped));
        }
        Result<std::string_view> piece = splitter->Next();
        if (!piece) {
            return piece.status();
        }
        if (piece->empty()) {
            break;
        }
        const auto match = found.find(HashPiece(*piece));
        if (match != found.end() && !match->second.seen && match->second.length == piece->size()) {
            match->second.offset = splitter->offset();
            match->second.seen = true;
        }
    }

    DeltaPlan plan;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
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
