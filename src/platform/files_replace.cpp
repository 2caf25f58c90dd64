// Whole-file replacement through a sibling file and a rename.
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace platform {

Status ReplaceFileContents(const std::filesystem::path& target, std::string_view contents,
                           unsigned permissions) {
    std::filesystem::path scratch;
    Result<OutputFile> file = Status::Error("no free scratch name");
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        std::string name = ".";
        name += Utf8(target.filename());
        name += '.';
        name += std::to_string(RandomUint32());
        name += ".new";
        scratch = target.parent_path() / PathFromUtf8(name);
        file = CreateNewFile(scratch, permissions);
    }
    if (!file) {
        return file.status();
    }
    Status written = file->Write(contents);
    if (Status closed = file->Close(); written && !closed) {
        written = closed;
    }
    std::error_code ec;
    if (written) {
        std::filesystem::rename(scratch, target, ec);
        if (ec) {
            written =
                Status::Error("rename " + Utf8(scratch) + " " + Utf8(target) + ": " + ec.message());
        }
    }
    if (!written) {
        std::filesystem::remove(scratch, ec);
    }
    return written;
}

}  // namespace platform
