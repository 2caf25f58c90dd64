// The local patch archive: compressed files kept under "<hash>_<name>" in the
// data folder's "archive", unpacked from there instead of downloaded again.
#include <system_error>

#include "config/config.h"
#include "datafolder/datafolder.h"
#include "download/transfer.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace download {
namespace {

std::filesystem::path ArchivePath(const FileInfo& file) {
    return datafolder::HomeDir("archive/" + ArchiveName(file.Hash, file.Save));
}

// A copy where a rename can't go (another volume); the entry is replaced whole.
Status CopyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    Result<patchset::ReplacementFile> target = patchset::ReplacementFile::Create(to);
    if (!target) {
        return target.status();
    }
    // Commit comes only after the last block is read and written, so a copy that breaks off
    // halfway is never put in place as the entry.
    const Result<std::uint64_t> copied =
        patchset::ReadBlocks(from, [&](std::string_view block) { return target->Write(block); });
    if (!copied) {
        return copied.status();
    }
    return target->Commit();
}

}  // namespace

// The hash becomes the start of a file name, so one holding a separator, a colon or a NUL is
// refused: "ab/c" would point into a sub-folder. The explicit length 4 keeps the NUL in the set,
// as the literal would otherwise end before it.
bool TakesPartInArchive(std::string_view hash) {
    return hash != patchset::kNoHash && !hash.empty() &&
           hash.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Cuts at the last separator of either kind: hash "ab12" with "C:\game/data/x.gzip" gives
// "ab12_x.gzip". With the hash in front, files of one name but different hashes get separate
// entries.
std::string ArchiveName(std::string_view hash, std::string_view downloadPath) {
    const std::size_t slash = downloadPath.find_last_of("/\\");
    const std::string_view name =
        slash == std::string_view::npos ? downloadPath : downloadPath.substr(slash + 1);
    return std::string(hash) + "_" + std::string(name);
}

ArchiveLookup isFileInArchive(const FileInfo& file) {
    if (!config::IsClientFilesArchive() || !TakesPartInArchive(file.Hash)) {
        return ArchiveLookup::absent;
    }
    const std::filesystem::path archivePath = ArchivePath(file);
    if (archivePath.empty()) {
        return ArchiveLookup::absent;
    }
    // Only a clear "not there" counts as absent.
    if (const Result<platform::PathState> state = platform::Examine(archivePath);
        state && !state->exists) {
        return ArchiveLookup::absent;
    }

    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (Status made = platform::MakeFolders(downloadPath.parent_path(), 0755); !made) {
        logging::Line(made.error());
    }
    const Unpacked unpacked = UnpackInto(
        archivePath,
        platform::PathFromUtf8(patchset::RemoveGzipSuffix(std::string_view(file.Save))), file);
    switch (unpacked.failedAt) {
        case UnpackStep::done:
            return ArchiveLookup::placed;
        case UnpackStep::openSource:
        case UnpackStep::createTarget:
        case UnpackStep::replaceTarget:
            logging::Line(unpacked.error);
            return ArchiveLookup::failed;
        case UnpackStep::unpack:
        case UnpackStep::tooLarge:
        case UnpackStep::corrupt:
            break;
    }
    // A broken entry goes: the file is downloaded, and its keep makes a new one.
    logging::Linef("%s %s", unpacked.error, archivePath);
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(archivePath), ec);
    return ArchiveLookup::absent;
}

void keepPatchArchive(const FileInfo& file) {
    if (!TakesPartInArchive(file.Hash)) {
        return;
    }
    const std::filesystem::path archivePath = ArchivePath(file);
    const auto removeDownloaded = [&file] {
        std::error_code ec;
        std::filesystem::remove(platform::SystemPath(platform::PathFromUtf8(file.Save)), ec);
    };
    if (archivePath.empty()) {
        logging::Line("archive folder unavailable");
        removeDownloaded();
        return;
    }
    if (Status made = platform::MakeFolders(archivePath.parent_path(), 0755); !made) {
        logging::Line(made.error());
        removeDownloaded();
        return;
    }
    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (platform::RenameOver(downloadPath, archivePath)) {
        return;
    }
    if (Status copied = CopyInto(downloadPath, archivePath); !copied) {
        logging::Line(copied.error());
    }
    // The compressed file never stays in the client folder.
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(downloadPath), ec);
}

}  // namespace download
