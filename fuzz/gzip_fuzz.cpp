// Gzip unpacking of any bytes under the output cap of the row they claim to
// be: in memory, fed in pieces of any size, and as an update unpacks a
// downloaded compressed entry into a client file. A stream that unpacks
// beyond the cap is refused once it passes it, never held whole; a refused
// stream leaves no file behind; an accepted one is exactly its output. Bytes
// packed by the writer unpack to themselves.
//
// Input: two bytes of the row's size, one of the piece size, then the stream.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "download/transfer.h"
#include "patchset/patchset.h"

namespace {

namespace fs = std::filesystem;

// Unpacks `stream` in pieces of `piece` bytes into `out`, refusing output
// beyond `cap`, as the update's unpacking does.
Status Unpack(std::string_view stream, std::size_t piece, std::uint64_t cap, std::string& out) {
    patchset::GzipReader reader;
    const patchset::ByteSink sink = [&](std::string_view bytes) -> Status {
        if (out.size() + bytes.size() > cap) {
            return Status::Error("gzip: unpacks to more than the cap");
        }
        out.append(bytes);
        return {};
    };
    while (!stream.empty()) {
        const std::string_view next = stream.substr(0, piece);
        stream.remove_prefix(next.size());
        if (Status written = reader.Write(next, sink); !written) {
            return written;
        }
    }
    return reader.Finish();
}

// The update's unpacking of a downloaded compressed entry: the stream in a
// file, unpacked into the final path under the row's cap and hash.
download::Unpacked UnpackFile(const fs::path& folder, std::string_view stream,
                              const download::FileInfo& row) {
    std::ofstream(folder / "entry.dat.gzip", std::ios::binary | std::ios::trunc)
        .write(stream.data(), static_cast<std::streamsize>(stream.size()));
    return download::UnpackInto(folder / "entry.dat.gzip", folder / "entry.dat", row);
}

const fs::path& Scratch() {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("gzip-fuzz-" + std::to_string(getpid()));
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    download::FileInfo row;
    row.Name = "entry.dat.gzip";
    row.Size = data[0] << 8 | data[1];
    const std::size_t piece = 1 + data[2] * 37u;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::uint64_t cap = patchset::SizeLimit(row.Size);

    std::string out;
    const bool unpacked = Unpack(stream, piece, cap, out).ok();
    Check(out.size() <= cap);

    // The file unpacks as the memory did; the row's hash is the output's, so
    // only the stream itself can fail it.
    row.Hash = patchset::HashText(out);
    const fs::path& folder = Scratch();
    const download::Unpacked file = UnpackFile(folder, stream, row);
    Check(file.ok() == unpacked);
    if (file.ok()) {
        Check(ReadAll(folder / "entry.dat") == out);
    } else {
        Check(!fs::exists(folder / "entry.dat"));
    }
    fs::remove(folder / "entry.dat");
    fs::remove(folder / "entry.dat.gzip");
    Check(fs::is_empty(folder));

    std::string packed;
    patchset::GzipWriter writer;
    const patchset::ByteSink keep = [&](std::string_view bytes) -> Status {
        packed.append(bytes);
        return {};
    };
    Check(writer.Write(stream, keep).ok() && writer.Finish(keep).ok());
    std::string back;
    Check(Unpack(packed, piece, stream.size(), back).ok());
    Check(back == stream);
    return 0;
}
