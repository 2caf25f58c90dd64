// The published form of a client, shared by the update run and the patch set
// generator: the names and limits of a patch set, the manifest's row and its
// one reader, the one rule for where a row's file goes, the file hash (XXH3
// 64-bit with seed 651 as decimal text), and the gzip streams of compressed
// entries (a level-9 writer and a reader that takes consecutive members as one
// stream). Everything streams in blocks; no file is ever held whole in memory.
//
// Thread-safety: the free functions keep no shared state and may run on any
// number of threads at once. `FileHasher`, `GzipWriter`, `GzipReader` and
// `ReplacementFile` objects belong to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace patchset {

// The manifest's name at the root of a patch set.
inline constexpr std::string_view kManifestName = "client.db";
// Client files up to this size are published verbatim, larger ones as gzip.
inline constexpr std::uintmax_t kVerbatimLimit = 51200;
// The ending of a compressed entry's name; compared case-sensitively.
inline constexpr std::string_view kGzipSuffix = ".gzip";
// The file hash of a file that cannot be opened or read.
inline constexpr std::string_view kNoHash = "none";
// The seed of every file hash.
inline constexpr std::uint64_t kHashSeed = 651;
// The size of the blocks in which files are read and written.
inline constexpr std::size_t kBlockSize = 128 * 1024;

// The largest manifest an update fetches.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{512} << 20;

// The manifest's own table of SHA-256 digests, one row per published file:
// file (as in "clients"), sha256 (of the client file itself, 64 lower-case
// hexadecimal digits). A table apart, so that readers of "clients" see no
// change; the file hash is no cryptographic hash, the digest is what a signed
// patch set vouches for each file with.
inline constexpr std::string_view kDigestTable = "file_sha256";

// One row of the manifest's table "clients".
struct Client {
    std::string File;       // the published name, "/"-separated; ".gzip" for a compressed entry
    std::int64_t Size = 0;  // of the client file itself
    std::string Hash;       // file hash of the client file itself
    // SHA-256 of the client file itself, lower-case hexadecimal: written by
    // the generator, read only by `ReadFileDigests`; empty otherwise.
    std::string Sha256 = {};
};

// The rows of the manifest at `path`, as "SELECT * FROM clients" gives them.
// An error when the file is no manifest: not an SQLite database, no table
// "clients" with exactly the columns file, size and hash, or any row whose
// file or hash is NULL or whose size is not a whole number of at least 0 (an
// integer, or decimal text). The file is read as coming from outside: its
// schema runs nothing.
Result<std::vector<Client>> ReadManifest(const std::filesystem::path& path);

// The SHA-256 of every file of the manifest at `path`, by file value, from
// the table `kDigestTable`. An error when the table is missing, has a row
// that is not a file and 64 lower-case hexadecimal digits, names a file
// twice, or a row of "clients" has no digest in it. Read as `ReadManifest`
// reads.
using FileDigests = std::unordered_map<std::string, std::string>;
Result<FileDigests> ReadFileDigests(const std::filesystem::path& path);

// Where a row's file is downloaded to: the client folder `clientFolder` ("/"
// as separator) joined with the row's file value, cleaned ("." dropped, ".."
// taken back, "\" counted as a separator), as UTF-8 text with "/". None for
// an unsafe value: one that climbs out of the folder, is absolute or names a
// drive, holds a ":" (a drive or a stream) or a NUL, names nothing, or has an
// element Windows can't hold as a plain file: a device name (CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, with or without an extension) or a
// name ending in a dot or a space. The same rule on every system.
std::optional<std::string> DownloadPath(std::string_view clientFolder, std::string_view file);

// `DownloadPath` of every row, in order, where also rows that alias each
// other are none: rows whose download or final paths are the same but for
// letter case (Windows would make them one file).
std::vector<std::optional<std::string>> DownloadPaths(std::string_view clientFolder,
                                                      const std::vector<Client>& rows);

// The most bytes a row's file may come to, as sent (verbatim or gzip) and as
// unpacked: the row's size is only what the generator saw, so it gets a slack
// of 1/16 of itself plus 64 KiB; a gzip stream of any content stays far below
// that (deflate adds at most 5 bytes per 16 KiB block).
std::uint64_t SizeLimit(std::int64_t rowSize);

// True when `name` ends with ".gzip" (lower case only).
bool HasGzipSuffix(std::string_view name);
// `name` without a final ".gzip"; unchanged when it has none.
std::string RemoveGzipSuffix(std::string_view name);
std::filesystem::path RemoveGzipSuffix(const std::filesystem::path& path);

// Streams bytes through XXH3 64-bit with the file hash's seed.
class FileHasher {
  public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    void Update(std::string_view bytes);
    // The hash of everything fed so far; feeding may go on afterwards.
    std::uint64_t Value() const;
    // `Value` as unsigned decimal text.
    std::string Text() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file hash of a whole buffer (the same value a file with these bytes has).
std::string HashText(std::string_view bytes);

// The file hash of the file at `path`; a path ending with ".gzip" names the
// file without that ending. "none" when the file can't be opened or read (a
// missing file, a folder).
std::string GetHash(const std::filesystem::path& path);

// Receives the bytes a stream produces; an error ends the stream with it.
using ByteSink = std::function<Status(std::string_view bytes)>;
// Asked before every block; true ends the work with the error `kStopped`.
using StopCheck = std::function<bool()>;
inline constexpr std::string_view kStopped = "stopped";

// Writes one gzip member (RFC 1952) of everything fed to it: compression level
// 9, a header without name, comment or modification time, and the same bytes on
// every system.
class GzipWriter {
  public:
    explicit GzipWriter(int level = 9);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    Status Write(std::string_view bytes, const ByteSink& sink);
    // Ends the member (trailer with CRC-32 and length). Nothing may be written after.
    Status Finish(const ByteSink& sink);

  private:
    Status Pump(std::string_view bytes, int flush, const ByteSink& sink);
    struct State;
    std::unique_ptr<State> state_;
};

// Unpacks a gzip stream fed to it in pieces of any size. Members that follow
// one another are one stream; each member's CRC-32 and length are checked.
class GzipReader {
  public:
    GzipReader();
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Unpacks `compressed` and hands the output to `sink`. A bad header, bad
    // data or a failed check is an error; the reader is spent after one.
    Status Write(std::string_view compressed, const ByteSink& sink);
    // Ends the stream: an error when it held no member at all or broke off
    // inside one.
    Status Finish();
    std::uint64_t unpackedBytes() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A fresh name beside `finalPath` for its replacement while it is written:
// "<final name>.<8 hex digits>.part" (a run of the update removes leftovers of
// this form).
std::filesystem::path TemporaryName(const std::filesystem::path& finalPath);

// A new file beside `finalPath`, under a name of its own, that takes the final
// path's place on `Commit`. Dropped uncommitted, it is removed, so the final
// path only ever holds a whole file: the old one or the new one.
class ReplacementFile {
  public:
    static Result<ReplacementFile> Create(const std::filesystem::path& finalPath);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&& other) noexcept;
    ~ReplacementFile();

    const std::filesystem::path& temporaryPath() const { return temporary_; }
    Status Write(std::string_view bytes);
    // Closes the file so that it can be read back before `Commit`; nothing
    // can be written after.
    Status Close();
    // Closes the file and renames it over the final path.
    Status Commit();

  private:
    ReplacementFile() = default;
    void Discard();
    std::filesystem::path final_, temporary_;
    platform::OutputFile file_;
    bool committed_ = false;
};

// What a file-to-file copy did.
struct CopyTotals {
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // The file hash and the SHA-256 (lower-case hexadecimal) of the bytes read.
    std::string hash;
    std::string sha256;
};

// Reads the file at `path` in blocks of `kBlockSize`, handing each to `sink`.
// Fails on a file that can't be opened or read, or when `stop` says so.
Result<std::uint64_t> ReadBlocks(const std::filesystem::path& path, const ByteSink& sink,
                                 const StopCheck& stop = {});

// Copies `source` to `target` unchanged, hashing it on the way. The target is
// written as a `ReplacementFile`: on failure an earlier target stays as it was.
Result<CopyTotals> CopyFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop = {});

// Writes a gzip stream of `source` into `target`, hashing the source on the
// way; `target` is replaced as by `CopyFile`.
Result<CopyTotals> GzipFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop = {});

// Unpacks the gzip stream in `source` into `finalPath` through a
// `ReplacementFile`: on any failure (bad stream, read or write error, stop)
// the final path is left as it was. The totals' hash is that of the
// unpacked bytes.
Result<CopyTotals> GunzipFile(const std::filesystem::path& source,
                              const std::filesystem::path& finalPath, const StopCheck& stop = {});

}  // namespace patchset
