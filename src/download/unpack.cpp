// Unpacking gzip files into place: a downloaded compressed entry, or an
// archive entry, streamed through the gzip reader into a temporary file that
// replaces the final path only when the whole stream checked out and its
// output is the file the manifest names.
#include <fstream>
#include <vector>

#include "datafolder/datafolder.h"
#include "download/transfer.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace download {

std::string HashMismatch(const FileInfo& file, std::string_view got) {
    return "Error: " + file.Name + " has the file hash " + std::string(got) + ", not " + file.Hash;
}

// `row_` is a reference, so the row must outlive the hasher.
RowHasher::RowHasher(const FileInfo& row) : row_(row) {
    if (!row.Sha256.empty()) {
        sha256_.emplace(platform::DigestKind::sha256);
    }
}

void RowHasher::Update(std::string_view bytes) {
    hash_.Update(bytes);
    if (sha256_) {
        sha256_->Update(bytes);
    }
}

std::string RowHasher::Mismatch() {
    // The file hash is compared first; the SHA-256 is finished only when that one matches.
    if (const std::string hash = hash_.Text(); hash != row_.Hash) {
        return HashMismatch(row_, hash);
    }
    if (sha256_) {
        if (const std::string digest = sha256_->FinishHex(); digest != row_.Sha256) {
            return "Error: " + row_.Name + " has the SHA-256 " + digest + ", not " + row_.Sha256;
        }
    }
    return {};
}

// Each failure returns at once with its step, from which `PlaceUnpacked` picks the message. The
// commit comes last, so a failure before it leaves the old file in place.
Unpacked UnpackInto(const std::filesystem::path& source, const std::filesystem::path& finalPath,
                    const FileInfo& row) {
    // On some systems a folder opens as a stream and fails only when read, so it is turned away
    // here. When the look itself fails, the open below decides.
    if (const Result<platform::PathState> state = platform::Examine(source);
        state && state->folder) {
        return {UnpackStep::openSource, "open " + platform::Utf8(source) + ": is a directory"};
    }
    std::ifstream in(platform::SystemPath(source), std::ios::binary);
    if (!in) {
        return {UnpackStep::openSource, "open " + platform::Utf8(source) + ": cannot be opened"};
    }
    Result<patchset::ReplacementFile> target = patchset::ReplacementFile::Create(finalPath);
    if (!target) {
        return {UnpackStep::createTarget, target.error()};
    }
    patchset::GzipReader reader;
    RowHasher hasher(row);
    const std::uint64_t limit = patchset::SizeLimit(row.Size);
    std::uint64_t written = 0;
    // The reader hands back only a `Status`, so this flag tells an overrun of the limit from other
    // failures while unpacking.
    bool tooLarge = false;
    const patchset::ByteSink sink = [&](std::string_view bytes) {
        written += bytes.size();
        // Tested before hashing and writing, so the piece that crosses the limit never reaches the
        // target. Output of exactly `limit` bytes passes.
        if (written > limit) {
            tooLarge = true;
            return Status::Error("unpacked more than " + std::to_string(limit) + " bytes");
        }
        hasher.Update(bytes);
        return target->Write(bytes);
    };
    std::vector<char> block(patchset::kBlockSize);
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail state together with the end
        // state, so its bytes are unpacked before the stream is tested. A source of exactly one
        // block takes a second read, which brings 0 bytes.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0) {
            if (Status unpacked = reader.Write(std::string_view(block.data(), got), sink);
                !unpacked) {
                return {tooLarge ? UnpackStep::tooLarge : UnpackStep::unpack,
                        platform::Utf8(source) + ": " + unpacked.error()};
            }
        }
        if (!in) {
            // A failed read that isn't the end of the file must not pass for a complete source.
            if (!in.eof()) {
                return {UnpackStep::unpack, "read " + platform::Utf8(source) + ": read error"};
            }
            break;
        }
    }
    if (Status finished = reader.Finish(); !finished) {
        return {UnpackStep::unpack, finished.error()};
    }
    // Asked once all output has gone through the hasher, and before anything is replaced.
    if (std::string mismatch = hasher.Mismatch(); !mismatch.empty()) {
        return {UnpackStep::corrupt, std::move(mismatch)};
    }
    if (Status flushed = target->FlushBeforeReplacing(); !flushed) {
        return {UnpackStep::replaceTarget, flushed.error()};
    }
    if (Status committed = target->Commit(); !committed) {
        // The kind is passed on so that a target held open (`inUse`) can be reported as such; a
        // failed flush keeps the default `failed`.
        return {UnpackStep::replaceTarget, committed.error(), committed.kind()};
    }
    return {};
}

Unpacked gunzip(const std::filesystem::path& downloaded, const FileInfo& file) {
    // The archive folder comes into being with the first unpacking, whatever the setting.
    if (const std::filesystem::path data = datafolder::HomeDir(""); !data.empty()) {
        if (Status made = platform::MakeFolders(data / "archive", 0755); !made) {
            // Only logged: the output doesn't go to this folder, so unpacking can go on.
            logging::Line(made.error());
        }
    }
    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (Status made = platform::MakeFolders(downloadPath.parent_path(), 0755); !made) {
        // Also just logged; the result comes from `UnpackInto` alone.
        logging::Line(made.error());
    }
    return UnpackInto(
        downloaded, platform::PathFromUtf8(patchset::RemoveGzipSuffix(std::string_view(file.Save))),
        file);
}

}  // namespace download
