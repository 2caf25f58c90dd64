// A row's partial file and its sidecar: where a transfer's bytes wait until
// they are whole, and what lets a later attempt ask for only the rest.
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "download/run_state.h"
#include "download/transfer.h"
#include "json/json.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace download {
namespace {

constexpr unsigned kFilePermissions = 0666;
// Smaller files are fetched again more cheaply than their sidecar is kept.
constexpr std::int64_t kResumeFrom = 1 << 20;

// The sidecar's content.
struct ResumeRecord {
    std::string Address;
    std::string Hash;
    // Taken from the head of the answer that began the file. Open does not resume with an empty
    // one.
    std::string Validator;
    // The announced length of the whole file, or 0 when the server gave none.
    std::int64_t Size = 0;
};
constexpr auto jsonFields(const ResumeRecord*) {
    return std::tuple{json::field("address", &ResumeRecord::Address),
                      json::field("hash", &ResumeRecord::Hash),
                      json::field("validator", &ResumeRecord::Validator),
                      json::field("size", &ResumeRecord::Size)};
}

// Builds names such as "data/a.bin.d4c3b2a1.part". The partial file lies in the same folder as its
// target, so the rename in Commit stays within one folder.
std::filesystem::path Beside(std::string_view save, std::string_view link, std::string_view hash,
                             std::string_view suffix) {
    return platform::PathFromUtf8(std::string(save) + "." + PartialTag(link, hash) +
                                  std::string(suffix));
}

std::filesystem::path Beside(const FileInfo& file, std::string_view suffix) {
    return Beside(file.Save, file.Link, file.Hash, suffix);
}

// A missing sidecar and one that does not parse both give nullopt, and Open then starts from zero.
std::optional<ResumeRecord> ReadRecord(const std::filesystem::path& sidecar) {
    std::ifstream in(platform::SystemPath(sidecar), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    ResumeRecord record;
    if (!json::Read(text.str(), record)) {
        return std::nullopt;
    }
    return record;
}

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(platform::SystemPath(path), ignored);
}

// Caps at the largest signed value, so 2^63 becomes 2^63 - 1 instead of turning negative.
std::int64_t Clamped(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Ties the file name to both link and hash, so a changed row does not pick up the bytes of its
// predecessor. The line break keeps "ab" + "c" apart from "a" + "bc".
std::string PartialTag(std::string_view link, std::string_view hash) {
    patchset::FileHasher hasher;
    hasher.Update(link);
    hasher.Update("\n");
    hasher.Update(hash);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag;
    std::uint64_t bits = hasher.Value();
    // Takes the low 32 bits, lowest digit first: a value ending in 1a2b3c4d gives "d4c3b2a1".
    // Changing this order would orphan the partial files already on disk.
    for (int i = 0; i < 8; ++i, bits >>= 4) {
        tag += kHex[bits & 0xF];
    }
    return tag;
}

// Only works out the names and prepares the hasher; the disk is first touched in Open.
PartialFile::PartialFile(const FileInfo& file, std::int64_t uid)
    : file_(file),
      uid_(uid),
      partial_(Beside(file, ".part")),
      sidecar_(Beside(file, ".resume")),
      hasher_(std::make_unique<RowHasher>(file)) {}

// Closes without deleting. Whether the files stay is decided by Commit, Keep or Discard.
PartialFile::~PartialFile() {
    (void)out_.Close();
}

Status PartialFile::Open() {
    (void)out_.Close();
    held_ = 0;
    validator_.clear();
    announced_ = 0;
    hashCoversHeld_ = true;
    hasher_ = std::make_unique<RowHasher>(file_);
    // A partial file or sidecar that is a link was planted: it goes, and
    // the file is fetched anew.
    const Result<platform::PathState> sidecarState = platform::Examine(sidecar_);
    const std::optional<ResumeRecord> record =
        sidecarState && !sidecarState->link ? ReadRecord(sidecar_) : std::nullopt;
    const Result<platform::PathState> state = platform::Examine(partial_);
    const std::uintmax_t size =
        state && state->exists && !state->folder && !state->link ? state->size : 0;
    if (record && record->Address == file_.Link && record->Hash == file_.Hash &&
        !record->Validator.empty() && size > 0 &&
        (record->Size <= 0 || size <= static_cast<std::uintmax_t>(record->Size))) {
        held_ = size;
        validator_ = record->Validator;
        announced_ = record->Size;
        hashCoversHeld_ = false;
    } else {
        RemoveQuietly(partial_);
        RemoveQuietly(sidecar_);
    }
    Result<platform::OutputFile> opened = OpenPartial();
    if (!opened) {
        return opened.status();
    }
    out_ = std::move(*opened);
    return {};
}

// Takes a running total and passes on the difference, which may be negative: after 5000 reported
// bytes, Report(0) adds -5000. Both totals are clamped before the subtraction, so it cannot
// overflow.
void PartialFile::Report(std::uint64_t bytes) {
    addWrittenBytes(uid_, Clamped(bytes) - Clamped(reported_));
    reported_ = bytes;
}

// Bytes that are not taken up are emptied away, not only removed: a file
// another program has open for a moment (a virus scanner) outlives its
// removal, and new bytes appended to it would follow the old ones.
Result<platform::OutputFile> PartialFile::OpenPartial() const {
    return held_ > 0 ? platform::OpenForAppend(partial_, kFilePermissions)
                     : platform::OpenEmptied(partial_, kFilePermissions);
}

// Written plainly, without waiting for the disk: a sidecar that a power cut
// tore does not read, and its partial file is then fetched again.
Status PartialFile::WriteSidecar() {
    const std::int64_t size = announced_ > 0 ? announced_ : file_.Size;
    if (validator_.empty() || size < kResumeFrom) {
        validator_.clear();
        RemoveQuietly(sidecar_);
        return {};
    }
    const ResumeRecord record{file_.Link, file_.Hash, validator_, announced_};
    Result<std::string> text = json::Encode(record);
    if (!text) {
        return text.status();
    }
    Result<platform::OutputFile> out = platform::OpenEmptied(sidecar_, kFilePermissions);
    if (!out) {
        return out.status();
    }
    if (Status written = out->Write(*text); !written) {
        return written;
    }
    return out->Close();
}

Status PartialFile::Restart(const platform::HttpHead& head) {
    Drop();
    validator_ = fetch::ValidatorOf(head);
    announced_ = head.contentLength ? Clamped(*head.contentLength) : 0;
    std::int64_t expected = file_.Size;
    if (head.contentLength) {
        expected = announced_;
        setExpectedSize(uid_, expected);
    }
    logging::Linef("Начало загрузки %s (%d, %d)\n", file_.Link, announced_, expected);
    Result<platform::OutputFile> opened = OpenPartial();
    if (!opened) {
        return opened.status();
    }
    out_ = std::move(*opened);
    return WriteSidecar();
}

Status PartialFile::Continue(const platform::HttpHead& head) {
    // Needed once after Open has taken over bytes. On later retries the hasher has already seen
    // everything Write added, and a second read would count those bytes twice.
    if (!hashCoversHeld_) {
        // The one read of kept bytes: the file hash must cover them too.
        const Result<std::uint64_t> read =
            patchset::ReadBlocks(partial_, [this](std::string_view block) {
                hasher_->Update(block);
                return Status();
            });
        // A count other than held_ means the hash would not match the offset at which the transfer
        // resumes.
        if (!read || *read != held_) {
            return read ? Status::Error("the partial file changed while it was read")
                        : read.status();
        }
        hashCoversHeld_ = true;
    }
    if (head.completeLength) {
        setExpectedSize(uid_, Clamped(*head.completeLength));
    }
    // On a first resume this adds the kept bytes to the progress in one step; on a retry within
    // the same run the difference is zero.
    Report(held_);
    logging::Linef("Продолжение загрузки %s с байта %d", file_.Link, held_);
    return {};
}

// A failed write returns before the hash, the count and the progress move, so these three stay in
// step with each other.
Status PartialFile::Write(std::string_view piece) {
    if (Status written = out_.Write(piece); !written) {
        return written;
    }
    hasher_->Update(piece);
    held_ += piece.size();
    Report(held_);
    PublishStatus(Delivery::throttled);
    return {};
}

Status PartialFile::Check() {
    if (!patchset::HasGzipSuffix(file_.Save)) {
        // Left open: `Commit` flushes the bytes on their way before the rename.
        if (std::string mismatch = hasher_->Mismatch(); !mismatch.empty()) {
            return Status::Error(std::move(mismatch));
        }
        return {};
    }
    if (Status closed = out_.Close(); !closed) {
        return closed;
    }
    unpacked_ = gunzip(partial_, file_);
    if (unpacked_.failedAt == UnpackStep::corrupt || unpacked_.failedAt == UnpackStep::unpack) {
        return Status::Error(unpacked_.error, ErrorKind::badBytes);
    }
    return {};
}

// Returns the object to an empty start: files, counters, validator and hasher. With no bytes held,
// the new hasher covers everything, hence the true flag.
void PartialFile::Drop() {
    (void)out_.Close();
    RemoveQuietly(partial_);
    RemoveQuietly(sidecar_);
    held_ = 0;
    validator_.clear();
    announced_ = 0;
    hashCoversHeld_ = true;
    hasher_ = std::make_unique<RowHasher>(file_);
    Report(0);
}

Status PartialFile::Commit() {
    if (Status flushed = out_.isOpen() ? out_.FlushBeforeReplacing() : Status(); !flushed) {
        return flushed;
    }
    if (Status closed = out_.Close(); !closed) {
        return closed;
    }
    // A rename as every replacement file of the update makes it.
    if (Status renamed = platform::RenameOver(partial_, platform::PathFromUtf8(file_.Save));
        !renamed) {
        return renamed;
    }
    RemoveQuietly(sidecar_);
    return {};
}

// Keeps the partial file only if a later Open could use it: a validator, at least one byte and an
// existing sidecar. Otherwise both files go.
void PartialFile::Keep() {
    (void)out_.Close();
    const Result<platform::PathState> sidecar = platform::Examine(sidecar_);
    if (validator_.empty() || held_ == 0 || !sidecar || !sidecar->exists) {
        Discard();
    }
}

// Unlike Drop, this removes only the files and leaves counters, hasher and reported progress
// untouched.
void PartialFile::Discard() {
    (void)out_.Close();
    RemoveQuietly(partial_);
    RemoveQuietly(sidecar_);
}

// Compares the row's size limit, not its size, with the threshold of WriteSidecar, which goes by
// the announced length where there is one.
bool MayHavePartial(std::int64_t rowSize) {
    return patchset::SizeLimit(rowSize) >= static_cast<std::uint64_t>(kResumeFrom);
}

// Works without a PartialFile by rebuilding the names, so link, hash and path must be exactly
// those the transfer used; with another hash the tag differs and nothing is found. Files that do
// not exist are ignored.
void RemovePartial(std::string_view link, std::string_view hash, std::string_view downloadPath) {
    RemoveQuietly(Beside(downloadPath, link, hash, ".part"));
    RemoveQuietly(Beside(downloadPath, link, hash, ".resume"));
}

}  // namespace download
