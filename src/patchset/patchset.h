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

#include <chrono>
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
#include "platform/input_file.h"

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
// The size of the blocks in which files are read from start to end: larger
// reads let the system read ahead further on a cold disk.
inline constexpr std::size_t kReadBlockSize = 256 * 1024;

// The largest manifest an update fetches.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{512} << 20;

// The manifest's own table of SHA-256 digests, one row per published file:
// file (as in "clients"), sha256 (of the client file itself, 64 lower-case
// hexadecimal digits). A table apart, so that readers of "clients" see no
// change; the file hash is no cryptographic hash, the digest is what a signed
// patch set vouches for each file with.
inline constexpr std::string_view kDigestTable = "file_sha256";

// The manifest's optional table of mirrors: url TEXT NOT NULL (the base
// address of another copy of the published files, as "storage" is), weight
// INTEGER NOT NULL DEFAULT 1 (its share of the work, at least 1). A table
// apart, so that readers of "clients" see no change; a signed patch set
// vouches for it with the manifest. A mirror needs no trust: every file is
// checked against its row whatever host it came from.
inline constexpr std::string_view kMirrorTable = "mirrors";
inline constexpr std::size_t kMaxMirrors = 32;
inline constexpr std::int64_t kMaxMirrorWeight = 1000;
inline constexpr std::size_t kMaxMirrorUrl = 2048;

struct Mirror {
    std::string url;
    std::int64_t weight = 1;
    bool operator==(const Mirror&) const = default;
};

// Why `url` can't be a host's base address: not http:// or https:// with a
// host, longer than `kMaxMirrorUrl`, a space or control character, a query
// or a fragment; none when it can.
std::optional<std::string> MirrorUrlProblem(std::string_view url);
// "URL" (weight 1) or "URL=WEIGHT", WEIGHT from 1 to `kMaxMirrorWeight`
// (the text after the last "=" when no "/" follows it); an error that names
// the problem.
Result<Mirror> ParseMirror(std::string_view text);
// The mirrors of the manifest at `path` in row order; none when it has no
// such table. An error when a row's url is not a text or is too long, its
// weight is not an integer from 1 to `kMaxMirrorWeight`, or there are more
// than `kMaxMirrors` rows. Read as `ReadManifest` reads; the urls are taken
// as they are (the update judges each with `MirrorUrlProblem`).
Result<std::vector<Mirror>> ReadMirrors(const std::filesystem::path& path);
// Replaces the table of the database at `file` in place (none: no table).
Status StoreMirrorTable(const std::filesystem::path& file, const std::vector<Mirror>& mirrors);
// Replaces the table of the manifest at `manifest` by way of a copy that
// takes its place whole; an error, and the manifest unchanged, when it is no
// manifest or the copy can't be made.
Status WriteMirrors(const std::filesystem::path& manifest, const std::vector<Mirror>& mirrors);

// XXH3 128-bit of a piece's bytes (`HashPiece`).
struct PieceHash {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const PieceHash&) const = default;
};
// One piece of a file published in pieces (see `PieceLength`).
struct Piece {
    std::uint64_t offset = 0;  // in the client file
    std::uint64_t length = 0;
    std::uint64_t memberOffset = 0;  // of its gzip member in the published file
    std::uint64_t memberLength = 0;
    PieceHash hash;
};

// Where one packed file's member lies (see `kPackTable`).
struct PackMember {
    // The generator's pack number (`PackName`); as read, an index into
    // `PackIndex::packs()`.
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One row of the manifest's table "clients".
struct Client {
    std::string File;       // the published name, "/"-separated; ".gzip" for a compressed entry
    std::int64_t Size = 0;  // of the client file itself
    std::string Hash;       // file hash of the client file itself
    // SHA-256 of the client file itself, lower-case hexadecimal: written by
    // the generator, read only by `ReadFileDigests`; empty otherwise.
    std::string Sha256 = {};
    // The pieces of a file published in pieces (`kPieceTable`): written by
    // the generator only.
    std::vector<Piece> Pieces = {};
    // Where a packed file's member lies (`kPackTable`; the pack's number
    // for `PackName`): written by the generator only.
    std::optional<PackMember> Pack = {};
};

// One row as `ManifestRows` hands it out: views into the rows' own text.
struct ClientView {
    std::string_view File;
    std::int64_t Size = 0;
    std::string_view Hash;
};

// Manifest rows held compactly for a client of any size: the texts of the
// rows back to back in blocks that never move (so growing copies none of
// them), and 24 bytes of index per row.
class ManifestRows {
  public:
    void Add(std::string_view file, std::int64_t size, std::string_view hash);
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // Valid while the rows live.
    ClientView operator[](std::size_t index) const;

  private:
    struct Row {
        const char* text = nullptr;  // the file text, then the hash text
        std::uint32_t fileLength = 0;
        std::uint32_t hashLength = 0;
        std::int64_t size = 0;
    };
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;  // of the last block
    std::vector<Row> rows_;
};

// The rows of the manifest at `path`, as "SELECT * FROM clients" gives them.
// An error when the file is no manifest: not an SQLite database, no table
// "clients" with exactly the columns file, size and hash, or any row whose
// file or hash is NULL or whose size is not a whole number of at least 0 (an
// integer, or decimal text). The file is read as coming from outside: its
// schema runs nothing.
Result<ManifestRows> ReadManifestRows(const std::filesystem::path& path);
// The same rows, each as a record of its own.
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
// an unsafe value: one that is not valid UTF-8, climbs out of the folder, is
// absolute or names a drive, holds a ":" (a drive or a stream) or a NUL,
// names nothing, or has an element Windows can't hold as a plain file: a
// device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, with or
// without an extension) or a name ending in a dot or a space. The same rule
// on every system.
std::optional<std::string> DownloadPath(std::string_view clientFolder, std::string_view file);

// Which of `count` rows (the file value of row i is `fileOf(i)`) alias
// another row: their download paths are fine on their own, but their download
// or final path is the same as another row's but for letter case (Windows
// would make them one file). Costs a few bytes per row, whatever the paths.
using FileOfRow = std::function<std::string_view(std::size_t row)>;
std::vector<bool> AliasingRows(std::string_view clientFolder, std::size_t count,
                               const FileOfRow& fileOf);

// `DownloadPath` of every row, in order, where also rows that alias each
// other (`AliasingRows`) are none.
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

// Pieces. A file larger than `kMaxPiece` is published as a sequence of gzip
// members, one per piece, which together are one gzip stream of the whole
// file. Piece boundaries are content-defined (a gear hash over the bytes), so
// an insertion or a deletion moves only the boundaries around it, and the
// manifest's table `kPieceTable` lists each file's pieces: an update that has
// most of them in its old copy fetches only the members it lacks.
inline constexpr std::size_t kMinPiece = 64 * 1024;
inline constexpr std::size_t kAvgPiece = 128 * 1024;
inline constexpr std::size_t kMaxPiece = 1024 * 1024;

// The manifest's table of pieces, one row per piece of a file published in
// pieces: file (as in "clients"), piece (0, 1, ... in file order), offset and
// length (in the client file), member_offset and member_length (of the
// piece's gzip member in the published file), hash (`PieceHashText`). A
// table apart, so that readers of "clients" see no change.
inline constexpr std::string_view kPieceTable = "file_pieces";

// XXH3 128-bit of a piece's bytes.
PieceHash HashPiece(std::string_view bytes);
// 32 lower-case hexadecimal digits, the high half first.
std::string PieceHashText(const PieceHash& hash);
std::optional<PieceHash> ParsePieceHash(std::string_view text);

// The length of the piece that starts at `bytes[0]`. `bytes` holds the rest of
// the file from there, or at least its next `kMaxPiece` bytes; the answer is
// between `kMinPiece` and `kMaxPiece`, or all of a shorter rest.
std::size_t PieceLength(std::string_view bytes);

// Cuts a file into its pieces as it reads it from start to end; one buffer of
// twice `kMaxPiece` whatever the file's size.
class PieceSplitter {
  public:
    static Result<PieceSplitter> Open(const std::filesystem::path& path);
    // The next piece's bytes, valid until the next call; empty at the end.
    Result<std::string_view> Next();
    // Where the piece handed out last starts in the file.
    std::uint64_t offset() const { return offset_; }

  private:
    PieceSplitter() = default;
    Status Fill();
    platform::InputFile file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool atEnd_ = false;
    std::uint64_t offset_ = 0, next_ = 0;
};

// The pieces listed in a manifest, read as coming from outside.
class PieceIndex {
  public:
    // A manifest without the table lists no pieces for any file.
    static Result<PieceIndex> Open(const std::filesystem::path& manifest);
    PieceIndex(PieceIndex&&) noexcept;
    PieceIndex& operator=(PieceIndex&&) noexcept;
    ~PieceIndex();

    // The pieces of the row `file` in order; empty when it has none. An error
    // when they don't describe a row of `rowSize` bytes: pieces numbered from
    // 0 that follow each other from byte 0 to the row's end, each of 1 to
    // `kMaxPiece` bytes, with members that follow each other from byte 0 of
    // the published file, each within the size limit of its piece, and a hash
    // of 32 hexadecimal digits.
    Result<std::vector<Piece>> Of(std::string_view file, std::int64_t rowSize);

  private:
    PieceIndex();
    struct State;
    std::unique_ptr<State> state_;
};

// How a file published in pieces is made from its old copy: pieces the old
// copy has (same bytes, anywhere in it) are copied from there, the others
// fetched as their members, adjacent missing pieces as one range.
struct DeltaStep {
    enum class Kind { copy, fetch };
    Kind kind = Kind::copy;
    // The new file's pieces the step makes, in order.
    std::size_t firstPiece = 0;
    std::size_t pieceCount = 0;
    // The bytes of the new file they come to.
    std::uint64_t length = 0;
    // copy: where their bytes begin in the old copy (they follow each other there).
    std::uint64_t oldOffset = 0;
    // fetch: the bytes of the published file that hold their members.
    std::uint64_t memberOffset = 0;
    std::uint64_t memberLength = 0;
};
struct DeltaPlan {
    std::vector<DeltaStep> steps;
    std::uint64_t fetchBytes = 0;   // of the published file, in all ranges
    std::uint64_t reusedBytes = 0;  // of the new file, copied from the old copy
    std::size_t ranges = 0;         // fetch steps
};
// Splits the old copy at `oldFile` as the generator splits files and matches
// its pieces to `pieces` by hash and length. An old copy of 64 MiB or more is
// first sampled (8 windows of 2 MiB spread over it); when no sample shares a
// piece, the copy counts as having nothing in common without being read
// whole: a file rewritten whole costs 16 MiB of reading, not all of it, and a
// file that keeps only scattered islands below 1/8 of its size may be fetched
// whole. Fails when the old copy can't be read or `stop` says so.
Result<DeltaPlan> PlanDelta(const std::filesystem::path& oldFile, const std::vector<Piece>& pieces,
                            const StopCheck& stop = {});

// The published size of a file published in `pieces`: the end of its last member.
std::uint64_t PublishedSize(const std::vector<Piece>& pieces);

// Packs. The files of at most `kVerbatimLimit` bytes are published a second
// time in pack files: each file as one gzip member, the members back to back
// in the manifest's order, a pack closed once it holds `kPackTarget` bytes.
// An update fetches the members it needs as a few ranges of a pack instead of
// a request per file; the per-file copies stay, for readers of "clients" only
// and for every case where a pack can't serve. The manifest's table
// `kPackTable` says where each packed file's member lies: file (as in
// "clients"), pack (the pack's name), offset and length (of the member in
// the pack). A table apart, so that readers of "clients" see no change.
inline constexpr std::string_view kPackTable = "file_packs";
// Measured with the install bench (10,000 small files, 168 MiB of packs, the
// small files' install at 0 / 30 ms a request): 1 MiB packs 1.41 / 2.81 s
// (167 requests), 4 MiB 1.28 / 1.57 s (42), 16 MiB 2.47 / 2.35 s (11: too few
// ranges left at the end to keep five transfers busy).
inline constexpr std::uint64_t kPackTarget = std::uint64_t{4} << 20;

// The name of pack `number`: "packs/<5 or more digits>.gzip.gzip". No client
// file can be published under it: a name ending with ".gzip" is refused as a
// client file, so neither its own name nor its compressed entry's (itself
// followed by ".gzip") ever ends this way.
std::string PackName(std::size_t number);
// True for a name `PackName` gives.
bool IsPackName(std::string_view name);
// True for a path ("/"-separated) that lies below such a name: no client file
// there can be published, its folder would take the pack's place.
bool BelowPackName(std::string_view path);

// The pack table of a manifest, read whole and checked before anything
// trusts a row: pack names of `PackName`'s form, each file once, only
// verbatim entries, members of a size a small file's gzip member can have,
// and in each pack members that follow each other from byte 0.
class PackIndex {
  public:
    // A manifest without the table packs nothing.
    static Result<PackIndex> Open(const std::filesystem::path& manifest);

    const std::vector<std::string>& packs() const { return packs_; }
    // The member of the row `file`; none when it is not packed.
    std::optional<PackMember> Of(std::string_view file) const;
    bool empty() const { return members_.empty(); }

  private:
    struct Entry {
        std::string file;
        PackMember member;
    };
    std::vector<std::string> packs_;
    std::vector<Entry> members_;  // by file
};

// The ranges of one pack worth asking for: the needed members in pack order
// (`offset`, `length`), a range per run of adjacent ones, and a gap between
// two runs taken into one range when it is at most `gapLimit` bytes (when
// fetching it costs less than the round trip that splitting would add).
struct PackRange {
    std::uint64_t first = 0;  // bytes of the pack, both included
    std::uint64_t last = 0;
    // The members it brings, as indices into the planner's input.
    std::size_t firstMember = 0;
    std::size_t memberCount = 0;
    std::uint64_t bytes() const { return last - first + 1; }
};
struct NeededMember {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// `members` sorted by offset, none overlapping; each of at least one byte.
std::vector<PackRange> PlanPackRanges(const std::vector<NeededMember>& members,
                                      std::uint64_t gapLimit);

// The gap worth fetching rather than splitting a range at: the bytes a
// transfer at `bytesPerSecond` brings in `roundTrip`.
std::uint64_t GapLimit(double bytesPerSecond, std::chrono::milliseconds roundTrip);

// Packs buffers held whole in memory (a piece is at most `kMaxPiece`), each as
// one gzip member: compressed with libdeflate's level 6, which comes within a
// few tenths of a percent of zlib's level 9 at several times its speed; the
// header of `GzipWriter` but for the extra flags byte (0, not 2, for a
// default effort); the same bytes on every system whatever was packed
// before. Keeps its compressor's tables between buffers; one thread at a time.
class GzipPacker {
  public:
    GzipPacker();
    ~GzipPacker();
    GzipPacker(const GzipPacker&) = delete;
    GzipPacker& operator=(const GzipPacker&) = delete;

    // One member of the whole of `raw` into `packed`, replacing its content.
    Status Pack(std::string_view raw, std::string& packed);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// `GzipPacker().Pack` for one buffer.
Status GzipBuffer(std::string_view raw, std::string& packed);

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
    // `platform::OutputFile::FlushBeforeReplacing`, before `Commit`.
    Status FlushBeforeReplacing();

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

// Reads files in blocks of `kReadBlockSize` into one buffer of its own, so that a
// worker going through many files allocates it once; each file is read in
// order with the system told so (it reads further ahead).
class BlockReader {
  public:
    BlockReader();
    // Hands each block of the file at `path` to `sink`; the number of bytes
    // read. Fails on a file that can't be opened or read (a folder among
    // them), or when `stop` says so.
    Result<std::uint64_t> Read(const std::filesystem::path& path, const ByteSink& sink,
                               const StopCheck& stop = {});
    // `GetHash` of `path`.
    std::string Hash(const std::filesystem::path& path);

  private:
    std::unique_ptr<char[]> block_;
};

// `BlockReader().Read` for one file.
Result<std::uint64_t> ReadBlocks(const std::filesystem::path& path, const ByteSink& sink,
                                 const StopCheck& stop = {});

// Copies `source` to `target` unchanged, hashing it on the way. The target is
// written as a `ReplacementFile`: on failure an earlier target stays as it was.
Result<CopyTotals> CopyFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop = {});

// Writes a gzip stream of `source` into `target`, hashing the source on the
// way; `target` is replaced as by `CopyFile`. A source of up to `kMaxPiece`
// bytes is one member packed whole by `packer` (a packer of its own when
// null), a longer one a `GzipWriter` stream.
Result<CopyTotals> GzipFile(const std::filesystem::path& source,
                            const std::filesystem::path& target, const StopCheck& stop = {},
                            GzipPacker* packer = nullptr);

// Unpacks the gzip stream in `source` into `finalPath` through a
// `ReplacementFile`: on any failure (bad stream, read or write error, stop)
// the final path is left as it was. The totals' hash is that of the
// unpacked bytes.
Result<CopyTotals> GunzipFile(const std::filesystem::path& source,
                              const std::filesystem::path& finalPath, const StopCheck& stop = {});

}  // namespace patchset
