// The delta path: a plan from the old copy of a file published in pieces,
// and the new file assembled from the old copy and from ranges of the
// published file.
#include <fstream>
#include <optional>

#include "download/run_state.h"
#include "download/transfer.h"
#include "log/log.h"
#include "platform/paths.h"

namespace download {
namespace {

std::string PieceName(const FileInfo& file, std::size_t piece) {
    return "piece " + std::to_string(piece) + " of " + file.Name;
}

// The bytes of one range while they arrive: the members of adjacent pieces,
// unpacked as one gzip stream. A piece reaches the new file (and the row's
// hashes) only once it is whole and has its own hash, so a range that breaks
// off can go on from where it stopped, and one that brings other bytes leaves
// nothing of them behind.
class RangeSink : public fetch::Sink {
  public:
    RangeSink(const FileInfo& file, const std::vector<patchset::Piece>& pieces,
              const patchset::DeltaStep& step, patchset::ReplacementFile& out, RowHasher& hasher,
              std::int64_t uid)
        : file_(file),
          pieces_(pieces),
          next_(step.firstPiece),
          end_(step.firstPiece + step.pieceCount),
          out_(out),
          hasher_(hasher),
          uid_(uid) {}

    std::uint64_t heldBytes() const override { return held_; }
    std::string heldValidator() const override { return {}; }
    Status Restart(const platform::HttpHead&) override {
        if (held_ > 0 || broken_) {
            return Status::Error("a range can't start over once it is under way");
        }
        return {};
    }
    Status Continue(const platform::HttpHead&) override {
        return broken_ ? Status::Error("the range was dropped") : Status();
    }
    Status Write(std::string_view bytes) override {
        held_ += bytes.size();
        addWrittenBytes(uid_, static_cast<std::int64_t>(bytes.size()));
        PublishStatus(Delivery::throttled);
        bool taking = false;  // a failure inside Take has its own kind
        Status written = reader_.Write(bytes, [&](std::string_view unpacked) {
            taking = true;
            Status taken = Take(unpacked);
            taking = !taken;
            return taken;
        });
        if (!written && !taking) {
            // The gzip stream itself is broken.
            return Status::Error(written.error(), ErrorKind::badBytes);
        }
        return written;
    }
    Status Check() override {
        if (Status finished = reader_.Finish(); !finished) {
            return Status::Error(finished.error(), ErrorKind::badBytes);
        }
        if (next_ != end_) {
            return Status::Error("the range ends inside " + PieceName(file_, next_));
        }
        return {};
    }
    // What was written of the range can't be taken back: the range is spent.
    void Drop() override { broken_ = true; }

  private:
    Status Take(std::string_view bytes) {
        while (!bytes.empty()) {
            if (next_ == end_) {
                return Status::Error("the range unpacks to more bytes than its pieces");
            }
            const patchset::Piece& piece = pieces_[next_];
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), piece.length - piece_.size()));
            piece_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (piece_.size() < piece.length) {
                continue;
            }
            if (patchset::HashPiece(piece_) != piece.hash) {
                return Status::Error(
                    PieceName(file_, next_) + " unpacks to other bytes than its hash",
                    ErrorKind::badBytes);
            }
            if (Status written = out_.Write(piece_); !written) {
                return written;
            }
            hasher_.Update(piece_);
            piece_.clear();
            ++next_;
        }
        return {};
    }

    const FileInfo& file_;
    const std::vector<patchset::Piece>& pieces_;
    std::size_t next_;
    const std::size_t end_;
    patchset::ReplacementFile& out_;
    RowHasher& hasher_;
    const std::int64_t uid_;
    patchset::GzipReader reader_;
    std::string piece_;  // the unpacked bytes of the piece under way
    std::uint64_t held_ = 0;
    bool broken_ = false;
};

// Copies a step's bytes from the old copy.
Status CopyFromOld(std::ifstream& old, const patchset::DeltaStep& step, std::string& block,
                   patchset::ReplacementFile& out, RowHasher& hasher) {
    old.clear();
    old.seekg(static_cast<std::streamoff>(step.oldOffset));
    for (std::uint64_t left = step.length; left > 0;) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        old.read(block.data(), static_cast<std::streamsize>(take));
        if (static_cast<std::size_t>(old.gcount()) != take) {
            return Status::Error("the old copy changed while it was read");
        }
        const std::string_view bytes(block.data(), take);
        if (Status written = out.Write(bytes); !written) {
            return written;
        }
        hasher.Update(bytes);
        left -= take;
    }
    return {};
}

struct Assembly {
    DeltaOutcome outcome = DeltaOutcome::notTaken;
    std::string why;  // when not placed
    ErrorKind kind = ErrorKind::failed;
};

Assembly Failed(std::string why) {
    return {DeltaOutcome::notTaken, std::move(why)};
}

// The bytes the download entry counted for the ranges, taken back when the
// whole file is fetched after all.
class FetchedBytes {
  public:
    explicit FetchedBytes(std::int64_t uid) : uid_(uid) {}
    void Add(std::uint64_t bytes) { count_ += bytes; }
    void TakeBack() const { addWrittenBytes(uid_, -static_cast<std::int64_t>(count_)); }

  private:
    std::int64_t uid_;
    std::uint64_t count_ = 0;
};

// Makes the new file by the plan beside its final path and puts it in place.
Assembly Assemble(const FileInfo& file, const std::filesystem::path& finalPath,
                  const std::vector<patchset::Piece>& pieces, const patchset::DeltaPlan& plan,
                  std::int64_t uid, FetchedBytes& counted) {
    Result<patchset::ReplacementFile> out = patchset::ReplacementFile::Create(finalPath);
    if (!out) {
        return Failed(out.error());
    }
    RowHasher hasher(file);
    {
        // Closed before the new file takes the old one's place.
        std::ifstream old(platform::SystemPath(finalPath), std::ios::binary);
        if (!old) {
            return Failed("the old copy can't be opened");
        }
        std::string validator;
        std::string block(patchset::kBlockSize, '\0');
        const std::uint64_t publishedSize = patchset::PublishedSize(pieces);
        // Every range from one host while it serves them: one representation.
        std::optional<fetch::HostChoice> choice;
        if (file.Hosts != nullptr) {
            choice.emplace(*file.Hosts, plan.fetchBytes);
        }
        for (const patchset::DeltaStep& step : plan.steps) {
            if (step.kind == patchset::DeltaStep::Kind::copy) {
                if (Status copied = CopyFromOld(old, step, block, *out, hasher); !copied) {
                    return Failed(copied.error());
                }
                continue;
            }
            fetch::Options options = PacedTransferOptions();
            options.window = fetch::Window{step.memberOffset,
                                           step.memberOffset + step.memberLength - 1, validator};
            options.limit = step.memberLength;
            RangeSink sink(file, pieces, step, *out, hasher, uid);
            const fetch::Fetched fetched = FetchPausable(
                [&] { return FetchPublished(file, choice ? &*choice : nullptr, sink, options); });
            counted.Add(sink.heldBytes());
            if (fetched.outcome == fetch::Outcome::stopped) {
                return {DeltaOutcome::stopped, "stopped"};
            }
            if (fetched.outcome != fetch::Outcome::done) {
                return Failed(fetched.error);
            }
            if (fetched.head.completeLength && *fetched.head.completeLength != publishedSize) {
                return Failed("the published file has " +
                              std::to_string(*fetched.head.completeLength) + " bytes, not the " +
                              std::to_string(publishedSize) + " its pieces list");
            }
            if (validator.empty()) {
                validator = fetch::ValidatorOf(fetched.head);
            }
        }
    }
    if (std::string mismatch = hasher.Mismatch(); !mismatch.empty()) {
        return Failed(mismatch);
    }
    if (Status flushed = out->FlushBeforeReplacing(); !flushed) {
        return Failed(flushed.error());
    }
    if (Status committed = out->Commit(); !committed) {
        return {DeltaOutcome::notReplaced, committed.error(), committed.kind()};
    }
    return {DeltaOutcome::placed, {}};
}

// The plan for a file; none when it has no pieces or no old copy, an error
// when its pieces can't be read or the old copy can't be cut.
Result<std::optional<patchset::DeltaPlan>> PlanFor(const FileInfo& file,
                                                   const std::filesystem::path& finalPath,
                                                   std::vector<patchset::Piece>& pieces) {
    using Plan = std::optional<patchset::DeltaPlan>;
    const Result<platform::PathState> old = platform::Examine(finalPath);
    if (!old || !old->exists || old->folder) {
        return Plan();
    }
    Result<patchset::PieceIndex> index = patchset::PieceIndex::Open(file.PieceManifest);
    if (!index) {
        return index.status();
    }
    Result<std::vector<patchset::Piece>> listed = index->Of(file.Name, file.Size);
    if (!listed) {
        return listed.status();
    }
    if (listed->empty()) {
        return Plan();
    }
    pieces = std::move(*listed);
    Result<patchset::DeltaPlan> plan = patchset::PlanDelta(finalPath, pieces, stopRequested);
    if (!plan) {
        return plan.status();
    }
    return Plan(std::move(*plan));
}

}  // namespace

DeltaResult FetchChangedPieces(const FileInfo& file, std::int64_t uid) {
    if (file.PieceManifest.empty() || !patchset::HasGzipSuffix(file.Save)) {
        return {};
    }
    const std::filesystem::path finalPath =
        platform::PathFromUtf8(patchset::RemoveGzipSuffix(std::string_view(file.Save)));
    std::vector<patchset::Piece> pieces;
    const Result<std::optional<patchset::DeltaPlan>> planned = PlanFor(file, finalPath, pieces);
    if (stopRequested()) {
        return {DeltaOutcome::stopped, {}};
    }
    if (!planned) {
        logging::Linef("%s: no delta: %s", {file.Name, planned.error()});
        return {};
    }
    const std::optional<patchset::DeltaPlan>& plan = *planned;
    if (!plan || plan->reusedBytes == 0) {
        return {};
    }
    logging::Linef("%s: fetching %d of %d bytes in %d ranges, %d bytes from the old copy",
                   {file.Name, plan->fetchBytes, patchset::PublishedSize(pieces), plan->ranges,
                    plan->reusedBytes});
    setExpectedSize(uid, static_cast<std::int64_t>(plan->fetchBytes));
    FetchedBytes counted(uid);
    const Assembly made = Assemble(file, finalPath, pieces, *plan, uid, counted);
    if (made.outcome == DeltaOutcome::notTaken) {
        logging::Linef("%s: fetching the whole file: %s", {file.Name, made.why});
        counted.TakeBack();
        setExpectedSize(uid, file.Size);
    }
    if (made.outcome == DeltaOutcome::notReplaced) {
        return {made.outcome, Status::Error(made.why, made.kind)};
    }
    return {made.outcome, {}};
}

}  // namespace download
