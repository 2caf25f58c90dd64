// File-to-file work in blocks: verbatim copies, gzip and gunzip, each written
// through a replacement file so that a target is never left half-written.
#include <optional>
#include <system_error>

#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace patchset {

namespace {

constexpr unsigned kFilePermissions = 0666;
// Bounds the tries in ReplacementFile::Create when the random name it drew already exists; other
// failures end the loop at once.
constexpr int kNameAttempts = 16;

}  // namespace

// Appends a dot, eight random hex digits and ".part" to the final name, lowest four bits first:
// "a/b.pak" with the bits 0x1234ABCD gives "a/b.pak.dcba4321.part". The name stays in the target's
// own folder, so the later rename does not have to cross volumes.
std::filesystem::path TemporaryName(const std::filesystem::path& finalPath) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string part = ".";
    std::uint32_t bits = platform::RandomUint32();
    for (int i = 0; i < 8; ++i, bits >>= 4) {
        part += kHex[bits & 0xF];
    }
    part += ".part";
    std::filesystem::path name = finalPath;
    // Appending with += extends the last element; /= would make the suffix a file inside a folder
    // named like the target.
    name += platform::PathFromUtf8(part);
    return name;
}

Result<ReplacementFile> ReplacementFile::Create(const std::filesystem::path& finalPath) {
    Status last;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        ReplacementFile replacement;
        replacement.final_ = finalPath;
        replacement.temporary_ = TemporaryName(finalPath);
        Result<platform::OutputFile> file =
            platform::CreateNewFile(replacement.temporary_, kFilePermissions);
        if (file) {
            replacement.file_ = std::move(*file);
            return replacement;
        }
        last = file.status();
        // Only a name already taken is worth another try.
        const Result<platform::PathState> taken = platform::Examine(replacement.temporary_);
        if (!taken || !taken->exists) {
            break;
        }
    }
    return last;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      committed_(other.committed_) {
    // A moved-from path has no guaranteed value. Clearing it tells the other object's Discard that
    // it owns nothing, or its destructor could delete the file this object now holds.
    other.temporary_.clear();
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
    // Without this check a self-move would discard the very file it is meant to keep.
    if (this != &other) {
        Discard();
        final_ = std::move(other.final_);
        temporary_ = std::move(other.temporary_);
        file_ = std::move(other.file_);
        committed_ = other.committed_;
        other.temporary_.clear();
    }
    return *this;
}

ReplacementFile::~ReplacementFile() {
    Discard();
}

// Ends ownership of the temporary file, deleting it unless it was committed. The close comes first
// because Windows normally refuses to delete a file that is open. Errors are dropped, since the
// destructor and the noexcept move assignment have nowhere to report them.
void ReplacementFile::Discard() {
    (void)file_.Close();
    if (!committed_ && !temporary_.empty()) {
        std::error_code ec;
        std::filesystem::remove(platform::SystemPath(temporary_), ec);
    }
    temporary_.clear();
}

Status ReplacementFile::Write(std::string_view bytes) {
    if (committed_) {
        return Status::Error("write " + platform::Utf8(final_) + ": already committed");
    }
    return file_.Write(bytes);
}

// Closing does not commit: without a later Commit the temporary file is still deleted on
// destruction.
Status ReplacementFile::Close() {
    return file_.Close();
}

// Has an effect only before Commit; afterwards it reports success and does nothing.
Status ReplacementFile::FlushBeforeReplacing() {
    return committed_ ? Status() : file_.FlushBeforeReplacing();
}

// Closes, then renames the temporary file over the final path; a repeated call succeeds without
// doing anything. When either step fails, committed_ stays false, so the destructor still removes
// the temporary file.
Status ReplacementFile::Commit() {
    if (committed_) {
        return {};
    }
    if (Status closed = file_.Close(); !closed) {
        return closed;
    }
    if (Status renamed = platform::RenameOver(temporary_, final_); !renamed) {
        return renamed;
    }
    committed_ = true;
    return {};
}

// Both hashes are fed the same blocks that are written, so the source is read only once. Any
// return before Commit lets the destructor of the output delete the partial file.
Result<CopyTotals> CopyFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop) {
    Result<ReplacementFile> output = ReplacementFile::Create(target);
    if (!output) {
        return output.status();
    }
    FileHasher hasher;
    platform::Digest sha256(platform::DigestKind::sha256);
    CopyTotals totals;
    Result<std::uint64_t> read = ReadBlocks(
        source,
        [&](std::string_view block) {
            hasher.Update(block);
            sha256.Update(block);
            return output->Write(block);
        },
        stop);
    if (!read) {
        return read.status();
    }
    if (Status committed = output->Commit(); !committed) {
        return committed;
    }
    totals.bytesIn = totals.bytesOut = *read;
    totals.hash = hasher.Text();
    totals.sha256 = sha256.FinishHex();
    return totals;
}

// The hashes and bytesIn describe the raw source, bytesOut the packed result. A file of at most
// kMaxPiece bytes is held in memory and packed in one call; a larger one goes through a
// GzipWriter.
Result<CopyTotals> GzipFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop,
                            GzipPacker* packer) {
    Result<ReplacementFile> output = ReplacementFile::Create(target);
    if (!output) {
        return output.status();
    }
    FileHasher hasher;
    platform::Digest sha256(platform::DigestKind::sha256);
    CopyTotals totals;
    const ByteSink toFile = [&](std::string_view packed) {
        totals.bytesOut += packed.size();
        return output->Write(packed);
    };
    // Streamed from the moment the file outgrows a piece, so the choice
    // depends on the bytes alone.
    std::string whole;
    std::optional<GzipWriter> streaming;
    Result<std::uint64_t> read = ReadBlocks(
        source,
        [&](std::string_view block) {
            hasher.Update(block);
            sha256.Update(block);
            // The limit is inclusive: were it 100, blocks of 60 and 40 bytes would stay buffered
            // and one more byte would start the stream.
            if (!streaming && whole.size() + block.size() <= kMaxPiece) {
                whole.append(block);
                return Status();
            }
            if (!streaming) {
                streaming.emplace();
                // The buffered bytes must enter the stream before the current block, or the
                // content would be out of order.
                Status started = streaming->Write(whole, toFile);
                // Swapping with an empty string gives the buffer's memory back, which clear() need
                // not do.
                std::string().swap(whole);
                if (!started) {
                    return started;
                }
            }
            return streaming->Write(block, toFile);
        },
        stop);
    if (!read) {
        return read.status();
    }
    Status finished;
    // An empty source never starts the stream, so it is packed here as an empty buffer. The
    // packer, when given, serves only this branch.
    if (streaming) {
        finished = streaming->Finish(toFile);
    } else {
        std::string packed;
        finished = packer != nullptr ? packer->Pack(whole, packed) : GzipBuffer(whole, packed);
        if (finished) {
            finished = toFile(packed);
        }
    }
    if (!finished) {
        return finished;
    }
    if (Status committed = output->Commit(); !committed) {
        return committed;
    }
    totals.bytesIn = *read;
    totals.hash = hasher.Text();
    totals.sha256 = sha256.FinishHex();
    return totals;
}

// Here the hash covers the unpacked bytes, and the totals' sha256 is not filled in.
Result<CopyTotals> GunzipFile(const std::filesystem::path& source,
                              const std::filesystem::path& finalPath, const StopCheck& stop) {
    Result<ReplacementFile> output = ReplacementFile::Create(finalPath);
    if (!output) {
        return output.status();
    }
    FileHasher hasher;
    GzipReader reader;
    const ByteSink toFile = [&](std::string_view unpacked) {
        hasher.Update(unpacked);
        return output->Write(unpacked);
    };
    Result<std::uint64_t> read = ReadBlocks(
        source, [&](std::string_view block) { return reader.Write(block, toFile); }, stop);
    if (!read) {
        return read.status();
    }
    // A source cut off inside a member can pass each Write without an error; only Finish reports
    // it, as it does a source with no bytes at all. It therefore has to come before Commit, which
    // would put the incomplete output in place.
    if (Status finished = reader.Finish(); !finished) {
        return finished;
    }
    if (Status committed = output->Commit(); !committed) {
        return committed;
    }
    CopyTotals totals;
    totals.bytesIn = *read;
    totals.bytesOut = reader.unpackedBytes();
    totals.hash = hasher.Text();
    return totals;
}

}  // namespace patchset
