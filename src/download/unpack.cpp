// Unpacking gzip files into place: a downloaded compressed entry, or an
// archive entry, streamed through the gzip reader into a temporary file that
// replaces the final path only when the whole stream checked out.
#include <fstream>
#include <vector>

#include "config/config.h"
#include "download/transfer.h"
#include "main/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace download {

Unpacked UnpackInto(const std::filesystem::path& source, const std::filesystem::path& finalPath) {
    std::error_code ec;
    if (std::filesystem::is_directory(source, ec)) {
        return {UnpackStep::openSource, "open " + platform::Utf8(source) + ": is a directory"};
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return {UnpackStep::openSource, "open " + platform::Utf8(source) + ": cannot be opened"};
    }
    Result<patchset::ReplacementFile> target = patchset::ReplacementFile::Create(finalPath);
    if (!target) {
        return {UnpackStep::createTarget, target.error()};
    }
    patchset::GzipReader reader;
    const patchset::ByteSink sink = [&](std::string_view bytes) { return target->Write(bytes); };
    std::vector<char> block(patchset::kBlockSize);
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0) {
            if (Status written = reader.Write(std::string_view(block.data(), got), sink);
                !written) {
                return {UnpackStep::unpack, written.error()};
            }
        }
        if (!in) {
            if (!in.eof()) {
                return {UnpackStep::unpack, "read " + platform::Utf8(source) + ": read error"};
            }
            break;
        }
    }
    if (Status finished = reader.Finish(); !finished) {
        return {UnpackStep::unpack, finished.error()};
    }
    if (Status committed = target->Commit(); !committed) {
        return {UnpackStep::replaceTarget, committed.error()};
    }
    return {};
}

Status gunzip(const FileInfo& file) {
    // The archive folder comes into being with the first unpacking, whatever the setting.
    if (const std::filesystem::path data = config::HomeDir(""); !data.empty()) {
        if (Status made = platform::MakeFolders(data / "archive", 0755); !made) {
            logging::Line(made.error());
        }
    }
    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (Status made = platform::MakeFolders(downloadPath.parent_path(), 0755); !made) {
        logging::Line(made.error());
    }
    const Unpacked unpacked =
        UnpackInto(downloadPath,
                   platform::PathFromUtf8(patchset::RemoveGzipSuffix(std::string_view(file.Save))));
    if (!unpacked.ok()) {
        return Status::Error(unpacked.error);
    }
    return {};
}

}  // namespace download
