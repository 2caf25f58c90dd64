// The patch set format pieces: the manifest reader and the rule for a row's
// path, file hash, gzip streams in both directions, and the file-to-file
// helpers that never leave a half-written target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patchset/patchset.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"
#include "support/sample_bytes.h"
#include "support/temp_folder.h"

namespace {

using testing_support::GameLikeBytes;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Bytes that compress somewhat but not trivially, spanning several blocks.
std::string SampleBytes(std::size_t size) {
    // The bytes depend on nothing but the position, so a shorter sample is the start of a longer
    // one. Of every 97 bytes 60 are letters in sequence and 37 come from the generator. A change
    // here also changes the pinned hash in the GzipBuffer test.
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        // The generator steps for letters too, which keeps its state tied to the position. Bits 16
        // to 23 are used because the low bits of such a generator repeat after a few steps.
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((i % 97 < 60) ? 'a' + (i % 26) : (state >> 16));
    }
    return bytes;
}

// Packs `bytes` as one member through the streaming writer. Joining several results gives a stream
// of several members, which the reader tests rely on.
std::string Gzip(std::string_view bytes) {
    patchset::GzipWriter writer;
    std::string out;
    const patchset::ByteSink sink = [&](std::string_view piece) {
        out.append(piece);
        return Status();
    };
    EXPECT_TRUE(writer.Write(bytes, sink).ok());
    // Finish is needed even for empty input: it writes out what the compressor still holds and the
    // trailer.
    EXPECT_TRUE(writer.Finish(sink).ok());
    return out;
}

// Unpacks `packed` fed in pieces of `pieceSize`; the error text on failure.
Result<std::string> Gunzip(std::string_view packed, std::size_t pieceSize = 1 << 20) {
    // One reader sees all the pieces, so its state must carry over a cut at any byte. `pieceSize`
    // must not be 0, or the loop below would never advance.
    patchset::GzipReader reader;
    std::string out;
    const patchset::ByteSink sink = [&](std::string_view piece) {
        out.append(piece);
        return Status();
    };
    // For an empty input the loop does not run at all, and it is left to Finish to refuse it.
    for (std::size_t at = 0; at < packed.size(); at += pieceSize) {
        // `substr` shortens the last piece to what is left.
        if (Status fed = reader.Write(packed.substr(at, pieceSize), sink); !fed) {
            return fed;
        }
    }
    // Write can't tell a stream that was cut short from one whose next piece is still to come, so
    // the missing end shows up here.
    if (Status finished = reader.Finish(); !finished) {
        return finished;
    }
    return out;
}

// Two digits make one byte, so "1f8b" gives 0x1f and 0x8b. An odd last digit is dropped, and
// `std::stoi` throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Lists one folder without going into its subfolders. The tests use it to see that no temporary
// file stays beside a target.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(platform::Utf8(entry.path().filename()));
    }
    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileHash, KnownValuesAndStreamingAgree) {
    // Reference values of XXH3 64-bit with seed 651.
    EXPECT_EQ(patchset::HashText(""), "12622145309654307788");
    EXPECT_EQ(patchset::HashText("The quick brown fox jumps over the lazy dog"),
              "14563959698320164383");

    TempFolder folder;
    // Three full read blocks and 17 bytes more, so reading the file ends with a short block.
    const std::string large = SampleBytes(3 * patchset::kReadBlockSize + 17);
    WriteFile(folder.path() / "empty.bin", "");
    WriteFile(folder.path() / "large.bin", large);
    EXPECT_EQ(patchset::GetHash(folder.path() / "empty.bin"), "12622145309654307788");
    EXPECT_EQ(patchset::GetHash(folder.path() / "large.bin"), patchset::HashText(large));

    patchset::FileHasher hasher;
    // Steps of 1000 bytes give the hasher cuts that have nothing to do with the file reader's
    // blocks. The hash must depend on the bytes alone and not on how they were handed over.
    for (std::size_t at = 0; at < large.size(); at += 1000) {
        hasher.Update(std::string_view(large).substr(at, 1000));
    }
    EXPECT_EQ(hasher.Text(), patchset::HashText(large));
}

// `GetHash` drops a final ".gzip" before it opens anything: "a.dat.gzip" does not exist here, yet
// it gives the hash of "a.dat". What can't be read as a file, a missing name or a folder, gives
// the text "none" instead of an error.
TEST(FileHash, PathRules) {
    TempFolder folder;
    const auto root = folder.path();
    WriteFile(root / "a.dat", "plain");
    WriteFile(root / "a.dat.GZIP", "upper");
    // A folder whose name ends with ".gzip" shows that the ending counts in the last part of the
    // path only.
    WriteFile(root / "a.gzip" / "b", "inner");
    std::filesystem::create_directories(root / "folder");

    struct Case {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {root / "a.dat.gzip", patchset::HashText("plain")},  // names the file without ".gzip"
        {root / "a.dat.GZIP", patchset::HashText("upper")},  // the ending is case-sensitive
        {root / "a.gzip" / "b", patchset::HashText("inner")},
        {root / "missing.dat", "none"},
        {root / "folder", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchset::GetHash(c.path), c.expected) << c.path;
    }
}

// At most one ending is removed, so "a.dat.gzip.gzip" keeps one. A name that is nothing but the
// ending becomes empty, a result that `DownloadPath` has to refuse.
TEST(FileHash, RemoveGzipSuffix) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"system/a.dat.gzip", "system/a.dat"},
        {"system/a.dat.GZIP", "system/a.dat.GZIP"},
        {"a.gzip/b", "a.gzip/b"},
        {".gzip", ""},
        {"a.dat", "a.dat"},
        {"a.dat.gzip.gzip", "a.dat.gzip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchset::RemoveGzipSuffix(c.in), c.out) << c.in;
        // The overload for file system paths must agree with the one for text on every row.
        EXPECT_EQ(patchset::RemoveGzipSuffix(platform::PathFromUtf8(c.in)),
                  platform::PathFromUtf8(c.out))
            << c.in;
    }
}

// The expected header is built with its length of 10, because it holds NUL bytes that would end a
// plain literal early.
TEST(GzipWriter, HeaderHasNoNameCommentOrTimeAndRoundTrips) {
    // Nothing, a single byte, and five blocks with three bytes over: the last one makes the writer
    // go through its blocks several times and end on a partial one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, 5 * patchset::kBlockSize + 3}) {
        const std::string input = SampleBytes(size);
        const std::string packed = Gzip(input);
        // The least a member can take: 10 bytes of header and 8 of trailer, before any compressed
        // data.
        ASSERT_GE(packed.size(), 18u);
        // magic, deflate, no flags (no name, comment, extra), mtime 0, best compression, OS unknown
        EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10))
            << size;
        Result<std::string> unpacked = Gunzip(packed);
        ASSERT_TRUE(unpacked.ok()) << unpacked.error();
        // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print the
        // whole content.
        EXPECT_TRUE(*unpacked == input) << size;
    }
}

TEST(GzipBuffer, OneMemberWithTheFixedHeaderAndTheSameBytesWhateverCameBefore) {
    // Lives through all the sizes on purpose. `GzipBuffer` is called without a packer, so a
    // difference between the two results would mean that something of an earlier input stayed in
    // this one.
    patchset::GzipPacker used;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{300000}, patchset::kMaxPiece}) {
        const std::string input = SampleBytes(size);
        std::string packed, again;
        // Packs in one call instead of through a sink. The sizes go up to `kMaxPiece`, the largest
        // piece the splitter may cut.
        ASSERT_TRUE(patchset::GzipBuffer(input, packed).ok()) << size;
        // magic, deflate, no flags, mtime 0, default effort, OS unknown
        EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10))
            << size;
        Result<std::string> unpacked = Gunzip(packed);
        ASSERT_TRUE(unpacked.ok()) << unpacked.error();
        EXPECT_TRUE(*unpacked == input) << size;
        // Neither what a packer packed before nor the buffer's content makes a difference.
        again = "left over";
        // `again` still holds text at this point, so Pack has to replace the buffer's content and
        // not append to it.
        ASSERT_TRUE(used.Pack(input, again).ok());
        EXPECT_TRUE(again == packed) << size;
        // Packs something else between two rounds, so the packer comes to the next size with other
        // content behind it: 7 bytes after the empty input, 150,007 after the one of 300,000.
        ASSERT_TRUE(used.Pack(SampleBytes(size / 2 + 7), again).ok());
    }
    // Published bytes must not depend on the system that made them: this
    // value is the same natively and in the Windows build.
    std::string packed;
    ASSERT_TRUE(patchset::GzipBuffer(SampleBytes(300000), packed).ok());
    // Pins the packed bytes and not just the content. Another compression effort, another header
    // or another compressor's output fails here, even if it still unpacks correctly.
    EXPECT_EQ(patchset::HashText(packed), "7012231226152310030");
}

TEST(GzipReader, ReadsMembersAsOneStreamInAnyPieces) {
    const std::string first = SampleBytes(200000), second = "and the tail\n";
    // A member written by another tool, with a file name and a time in its header.
    const std::string foreign = FromHex(
        "1f8b080800f1536502ff6e6f74652e747874002b284dcac92cce484d5148aa5448cccb2fc9482d5228c9cfcfe1"
        "0200577dd1f41a000000");
    // Four members in a row, the last one with no content. It adds nothing to the expected text,
    // but the reader has to go through its header and trailer all the same.
    const std::string packed = Gzip(first) + Gzip(second) + foreign + Gzip("");
    // Single bytes put a cut at every place inside the headers, data and trailers, 7 and 4096 put
    // cuts elsewhere, and the full size has no cut at all.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
        Result<std::string> unpacked = Gunzip(packed, piece);
        ASSERT_TRUE(unpacked.ok()) << piece << ": " << unpacked.error();
        EXPECT_TRUE(*unpacked == first + second + "published by another tool\n") << piece;
    }
}

// Each stream is broken in one place. The last two begin with a complete, valid member, so the
// reader may not stop at the first good end and ignore what follows.
TEST(GzipReader, RefusesBrokenStreams) {
    const std::string good = Gzip(SampleBytes(100000));
    std::string badCrc = good;
    // The trailer is the last 8 bytes, the CRC-32 first and then the length, 4 bytes each. The
    // sixth byte from the end is therefore in the CRC.
    badCrc[badCrc.size() - 6] ^= 0x01;
    std::string badLength = good;
    // The second byte from the end lies in the length field, so here the CRC still matches and
    // only the length is wrong.
    badLength[badLength.size() - 2] ^= 0x01;
    std::string badData = good;
    // Well behind the 10-byte header, so the damage is in the compressed data. Whether it breaks
    // the decoding or just changes the output, the stream has to be refused.
    badData[40] ^= 0x55;

    struct Case {
        std::string name, packed;
    } cases[] = {
        {"empty", ""},
        {"not gzip", "plain text, not compressed at all"},
        {"truncated in the data", good.substr(0, good.size() / 2)},
        {"truncated in the trailer", good.substr(0, good.size() - 3)},
        {"header only", good.substr(0, 10)},
        {"bad CRC-32", badCrc},
        {"bad length", badLength},
        {"corrupt data", badData},
        {"garbage after a member", good + "junk"},
        {"half a second header", good + good.substr(0, 5)},
    };
    for (const Case& c : cases) {
        // Pieces of 1000 bytes put the damage in a later Write or in Finish for the longer
        // streams; a failure from either comes back the same way.
        Result<std::string> unpacked = Gunzip(c.packed, 1000);
        EXPECT_FALSE(unpacked.ok()) << c.name;
        // Every refusal names its source at the front, so a caller can pass the text on as it is.
        EXPECT_TRUE(unpacked.error().starts_with("gzip: ")) << c.name << ": " << unpacked.error();
    }
}

TEST(FileCopy, GzipAndGunzipFiles) {
    TempFolder folder;
    const auto root = folder.path();
    // Packed whole up to the largest piece, streamed beyond it.
    for (const std::size_t size : {patchset::kMaxPiece, patchset::kMaxPiece + 1}) {
        // The two sizes lie on either side of the switch between the two ways of packing. Both
        // have to give a file that unpacks to the same content, with the same kind of totals.
        const std::string longer = SampleBytes(size);
        WriteFile(root / "client" / "long.dat", longer);
        Result<patchset::CopyTotals> packed =
            patchset::GzipFile(root / "client" / "long.dat", root / "long.dat.gzip");
        ASSERT_TRUE(packed.ok()) << packed.error();
        // The hash is that of the content before packing, not of the gzip file.
        EXPECT_EQ(packed->hash, patchset::HashText(longer));
        const Result<std::string> unpacked = Gunzip(ReadFile(root / "long.dat.gzip"));
        ASSERT_TRUE(unpacked.ok()) << unpacked.error();
        EXPECT_TRUE(*unpacked == longer) << size;
    }
    const std::string content = SampleBytes(400000);
    WriteFile(root / "client" / "big.dat", content);
    // An existing target, to show that it is replaced whole.
    WriteFile(root / "patch" / "big.dat.gzip", "old published file");

    Result<patchset::CopyTotals> packed =
        patchset::GzipFile(root / "client" / "big.dat", root / "patch" / "big.dat.gzip");
    ASSERT_TRUE(packed.ok()) << packed.error();
    // `bytesIn` counts what was read and `bytesOut` what was written. When packing, the content's
    // size is therefore in `bytesIn`; after unpacking it is in `bytesOut`.
    EXPECT_EQ(packed->bytesIn, content.size());
    EXPECT_EQ(packed->bytesOut, std::filesystem::file_size(root / "patch" / "big.dat.gzip"));
    EXPECT_EQ(packed->hash, patchset::HashText(content));
    // Nothing but the target is left, so whatever was used on the way to it is gone.
    EXPECT_EQ(NamesIn(root / "patch"), std::vector<std::string>{"big.dat.gzip"});

    Result<patchset::CopyTotals> unpacked =
        patchset::GunzipFile(root / "patch" / "big.dat.gzip", root / "update" / "big.dat");
    // The helper does not make the target's folder. The caller has to, as the next line does
    // before the same call is tried again.
    EXPECT_FALSE(unpacked.ok()) << "the target's folder does not exist";
    std::filesystem::create_directories(root / "update");
    WriteFile(root / "update" / "big.dat", "stale");
    unpacked = patchset::GunzipFile(root / "patch" / "big.dat.gzip", root / "update" / "big.dat");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(unpacked->bytesOut, content.size());
    // The same hash as from packing: in both directions it describes the unpacked content, so the
    // two totals can be compared directly.
    EXPECT_EQ(unpacked->hash, patchset::HashText(content));
    EXPECT_TRUE(ReadFile(root / "update" / "big.dat") == content);
    EXPECT_EQ(NamesIn(root / "update"), std::vector<std::string>{"big.dat"});

    Result<patchset::CopyTotals> copied =
        patchset::CopyFile(root / "client" / "big.dat", root / "update" / "copy.dat");
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied->hash, patchset::HashText(content));
    EXPECT_TRUE(ReadFile(root / "update" / "copy.dat") == content);
}

// All four attempts aim at the same existing target, and it is checked once after them. One
// attempt that touched it, or left a file beside it, would fail the test.
TEST(FileCopy, FailuresLeaveTheTargetAsItWas) {
    TempFolder folder;
    const auto root = folder.path();
    const std::string packed = Gzip(SampleBytes(1000000));
    // Without its last 100 bytes the stream starts well and unpacks for a while. The failure comes
    // late, when a good part of the output has already been made.
    WriteFile(root / "truncated.gzip", packed.substr(0, packed.size() - 100));
    WriteFile(root / "whole.gzip", packed);
    WriteFile(root / "out" / "final.dat", "the previous file");

    const auto target = root / "out" / "final.dat";
    int blocks = 0;
    // The first call gives false and the second true, so the copy is stopped after it has begun
    // and not before.
    const patchset::StopCheck stopAfterOneBlock = [&] { return ++blocks > 1; };
    // The helpers run while this array is being built, one after the other in the order written.
    // By the time the loop starts all of them are done.
    struct Case {
        std::string name;
        Result<patchset::CopyTotals> outcome;
        std::string_view errorPart;
    } cases[] = {
        {"truncated stream", patchset::GunzipFile(root / "truncated.gzip", target),
         "unexpected end"},
        {"missing source", patchset::GunzipFile(root / "missing.gzip", target), "missing.gzip"},
        {"stopped", patchset::GunzipFile(root / "whole.gzip", target, stopAfterOneBlock),
         patchset::kStopped},
        {"source is a folder", patchset::CopyFile(root / "out", target), "directory"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.outcome.ok()) << c.name;
        EXPECT_NE(c.outcome.error().find(c.errorPart), std::string::npos)
            << c.name << ": " << c.outcome.error();
    }
    EXPECT_EQ(ReadFile(target), "the previous file");
    // The failed attempts leave no partial file behind either.
    EXPECT_EQ(NamesIn(root / "out"), std::vector<std::string>{"final.dat"});
}

// Every kind of broken manifest against the one reader; a good one beside
// them shows what reads.
TEST(Manifest, OneReaderTakesOnlyTheTableClientsWithItsThreeColumns) {
    // Declared without NOT NULL, so the rows with NULL can be inserted and it is left to the
    // reader to refuse them.
    const std::string table = "CREATE TABLE clients (file TEXT, size INTEGER, hash TEXT);";
    const std::string generated =
        "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);";
    struct Case {
        std::string name;
        std::string sql;  // empty: `bytes` is the whole file
        std::string bytes;
        // 0 and none are different answers: an empty table is a valid manifest without rows, none
        // means that reading must fail.
        std::optional<std::size_t> rows;  // none: no manifest
    };
    // SQLite keeps 'big' and 1.5 as they are even in an INTEGER column, so a declared type
    // promises nothing about the values. In the case of 'big' a good row comes first: one bad row
    // refuses the whole manifest, and the rows before it are not handed out.
    const std::vector<Case> cases = {
        {"generated", generated + "INSERT INTO clients VALUES ('a', 1, 'h1'), ('b.gzip', 2, 'h2')",
         "", 2},
        {"empty table", generated, "", 0},
        {"size as decimal text",
         "CREATE TABLE clients (file, size TEXT, hash);"
         "INSERT INTO clients VALUES ('a', '22', 'h')",
         "", 1},
        {"column names in other case", "CREATE TABLE clients (FILE, Size, HASH)", "", 0},
        {"not a database", "", "<html><body>Down for maintenance</body></html>", std::nullopt},
        {"empty file", "", "", std::nullopt},
        {"no table clients", "CREATE TABLE other (file, size, hash)", "", std::nullopt},
        {"a fourth column", "CREATE TABLE clients (file, size, hash, extra)", "", std::nullopt},
        {"two columns", "CREATE TABLE clients (file, size)", "", std::nullopt},
        {"columns of other names", "CREATE TABLE clients (name, bytes, digest)", "", std::nullopt},
        {"columns out of order", "CREATE TABLE clients (size, file, hash)", "", std::nullopt},
        {"a view", "CREATE TABLE t (file, size, hash); CREATE VIEW clients AS SELECT * FROM t", "",
         std::nullopt},
        {"size not a number", table + "INSERT INTO clients VALUES ('a', 1, 'h'), ('b', 'big', 'h')",
         "", std::nullopt},
        {"fractional size", table + "INSERT INTO clients VALUES ('a', 1.5, 'h')", "", std::nullopt},
        {"negative size", table + "INSERT INTO clients VALUES ('a', -1, 'h')", "", std::nullopt},
        {"null size", table + "INSERT INTO clients VALUES ('a', NULL, 'h')", "", std::nullopt},
        {"null file", table + "INSERT INTO clients VALUES (NULL, 1, 'h')", "", std::nullopt},
        {"null hash", table + "INSERT INTO clients VALUES ('a', 1, NULL)", "", std::nullopt},
        // Values the file's own SQL makes up when read: a few KiB of file
        // would turn into gigabytes of text.
        // Written as a hostile file would be: the schema's text edited.
        {"a generated hash",
         table + "INSERT INTO clients VALUES ('a', 1, 'h');"
                 "PRAGMA writable_schema = ON;"
                 "UPDATE sqlite_schema SET sql = 'CREATE TABLE clients (file TEXT, size INTEGER, "
                 "hash TEXT GENERATED ALWAYS AS (printf(''%.*c'', 999999999, ''x'')))' "
                 "WHERE name = 'clients'",
         "", std::nullopt},
        {"a generated column in another table",
         table + "CREATE TABLE other (x, y GENERATED ALWAYS AS (x || x));"
                 "INSERT INTO clients VALUES ('a', 1, 'h')",
         "", std::nullopt},
        {"a name past the length limit",
         table + "INSERT INTO clients VALUES (printf('%.*c', 2000000, 'a'), 1, 'h')", "",
         std::nullopt},
    };
    TempFolder scratch;
    const std::filesystem::path path = scratch.path() / "client.db";
    for (const Case& c : cases) {
        // The cases share one path, so what the last one left has to go before a database is
        // created there.
        std::filesystem::remove(path);
        if (c.sql.empty()) {
            WriteFile(path, c.bytes);
        } else {
            // The connection is closed at the end of this branch, before the reader opens the file
            // on its own.
            Result<sqlite::Database> db =
                sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
            ASSERT_TRUE(db.ok()) << c.name;
            ASSERT_TRUE(db->ExecuteScript(c.sql).ok()) << c.name;
        }
        // Passing 1 sets SQLite's high-water mark back to what is in use now, so the reading below
        // shows the peak of `ReadManifest` alone. The bound is 32 MiB, while the generated hash
        // would come to 999,999,999 bytes for a single row.
        sqlite3_memory_highwater(1);
        const Result<std::vector<patchset::Client>> rows = patchset::ReadManifest(path);
        // A refusal costs what the file holds, not what its SQL could make.
        EXPECT_LT(sqlite3_memory_highwater(0), 32 << 20) << c.name;
        EXPECT_EQ(rows.ok(), c.rows.has_value()) << c.name;
        // A case that reads when it should be refused has no expected count, so both are asked
        // before either is used.
        if (rows && c.rows) {
            EXPECT_EQ(rows->size(), *c.rows) << c.name;
        }
    }

    // A manifest cut short anywhere is no manifest either.
    std::filesystem::remove(path);
    Result<sqlite::Database> db =
        sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
    ASSERT_TRUE(db.ok());
    // One transaction around all the inserts; without it each of the 2000 would be committed
    // separately.
    std::string many = generated + "BEGIN;";
    for (int i = 0; i < 2000; ++i) {
        many += "INSERT INTO clients VALUES ('file" + std::to_string(i) + ".dat', " +
                std::to_string(i) + ", '" + std::to_string(i * 7919) + "');";
    }
    ASSERT_TRUE(db->ExecuteScript(many + "COMMIT;").ok());
    // Closed, with the result checked, before the file is read as raw bytes, so that the copy in
    // `whole` is a complete database.
    ASSERT_TRUE(db->Close().ok());
    const std::string whole = ReadFile(path);
    // Makes sure that the cuts below are really different ones, with half of the file far beyond
    // the first 100 bytes.
    ASSERT_GT(whole.size(), 8192u);
    const Result<std::vector<patchset::Client>> all = patchset::ReadManifest(path);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->size(), 2000u);
    // The last row stands for the order and for all three columns: its hash is 1999 * 7919, the
    // text "15830081".
    EXPECT_EQ((*all)[1999].File, "file1999.dat");
    EXPECT_EQ((*all)[1999].Size, 1999);
    EXPECT_EQ((*all)[1999].Hash, std::to_string(1999 * 7919));
    // The compact form holds the very same rows.
    const Result<patchset::ManifestRows> compact = patchset::ReadManifestRows(path);
    ASSERT_TRUE(compact.ok()) << compact.error();
    // The loop indexes both lists, so a difference in length has to end the test here.
    ASSERT_EQ(compact->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        // The compact form gives out views and not owned strings; `compact` has to outlive `row`.
        const patchset::ClientView row = (*compact)[i];
        ASSERT_EQ(row.File, (*all)[i].File);
        ASSERT_EQ(row.Size, (*all)[i].Size);
        ASSERT_EQ(row.Hash, (*all)[i].Hash);
    }
    // 100 bytes are just SQLite's file header, half of the file loses many rows, and the last cut
    // takes a single byte. Both readers must notice even that one.
    for (const std::size_t cut : {std::size_t{100}, whole.size() / 2, whole.size() - 1}) {
        WriteFile(path, whole.substr(0, cut));
        EXPECT_FALSE(patchset::ReadManifest(path).ok()) << cut;
        EXPECT_FALSE(patchset::ReadManifestRows(path).ok()) << cut;
    }
    EXPECT_FALSE(patchset::ReadManifest(scratch.path() / "missing.db").ok());
}

// A new database at `path` (an earlier one removed) made by `sql`.
bool NewDatabase(const std::filesystem::path& path, const std::string& sql) {
    // Removing a file that is not there is no error, so the first call needs no special case.
    std::filesystem::remove(path);
    Result<sqlite::Database> db =
        sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
    // False if either the opening or the script fails. The connection closes on return, so the
    // caller can read the file at once.
    return db && db->ExecuteScript(sql).ok();
}

// Digests are all or nothing. A missing table, an uncovered row, a malformed digest or a file
// listed twice makes `ReadFileDigests` fail, while `ReadManifest` goes on reading the same file.
TEST(Manifest, DigestsAreReadOnlyWhenTheyCoverEveryRow) {
    // 64 characters are the 256 bits of a SHA-256 in hex, and both letters are valid lower-case
    // digits.
    const std::string a(64, 'a'), b(64, 'b');
    const std::string clients =
        "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);"
        "INSERT INTO clients VALUES ('a.txt', 1, 'h'), ('b.dat.gzip', 2, 'h');";
    // The key on `file` would not let a file in twice, which is why that case creates a table of
    // its own without one.
    const std::string digests =
        "CREATE TABLE file_sha256 (file TEXT PRIMARY KEY NOT NULL, sha256 TEXT NOT NULL);";
    struct Case {
        std::string name, sql;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"every row",
         digests + "INSERT INTO file_sha256 VALUES ('a.txt', '" + a + "'), ('b.dat.gzip', '" + b +
             "')",
         true},
        {"no table", "", false},
        {"a row without one", digests + "INSERT INTO file_sha256 VALUES ('a.txt', '" + a + "')",
         false},
        {"upper-case digits",
         digests + "INSERT INTO file_sha256 VALUES ('a.txt', '" + std::string(64, 'A') +
             "'), ('b.dat.gzip', '" + b + "')",
         false},
        {"a short digest",
         digests +
             "INSERT INTO file_sha256 VALUES ('a.txt', 'abc'), "
             "('b.dat.gzip', '" +
             b + "')",
         false},
        {"one file twice",
         "CREATE TABLE file_sha256 (file, sha256);"
         "INSERT INTO file_sha256 VALUES ('a.txt', '" +
             a + "'), ('a.txt', '" + b + "'), ('b.dat.gzip', '" + b + "')",
         false},
    };
    TempFolder scratch;
    const std::filesystem::path path = scratch.path() / "client.db";
    for (const Case& c : cases) {
        ASSERT_TRUE(NewDatabase(path, clients + c.sql)) << c.name;
        // The rows read as ever, with or without digests.
        EXPECT_EQ(patchset::ReadManifest(path)->size(), 2u) << c.name;
        const Result<patchset::FileDigests> read = patchset::ReadFileDigests(path);
        EXPECT_EQ(read.ok(), c.reads) << c.name << ": " << read.error();
        if (read && c.reads) {
            // Looked up by the name as the manifest has it, with the ".gzip" still on it.
            EXPECT_EQ(read->at("b.dat.gzip"), b);
        }
    }
}

TEST(Manifest, MirrorsAreReadOnlyWhenEveryRowHolds) {
    const std::string clients =
        "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);"
        "INSERT INTO clients VALUES ('a.txt', 1, 'h');";
    const std::string mirrors =
        "CREATE TABLE mirrors (url TEXT NOT NULL, weight INTEGER NOT NULL "
        "DEFAULT 1);";
    std::string many = mirrors;
    // The loop includes 32, which makes 33 rows: one more than is allowed.
    for (int i = 0; i <= 32; ++i) {
        many += "INSERT INTO mirrors (url) VALUES ('https://m" + std::to_string(i) + ".test/');";
    }
    struct Case {
        std::string name, sql;
        // An empty list is a successful answer, the one for a manifest without the table. It is
        // not the same as none.
        std::optional<std::vector<patchset::Mirror>> read;  // none: refused
    };
    // Weights run from 1 to 1000, so 0 and 1001 are the nearest values on the wrong side. The
    // cases with a value of the wrong kind declare their columns without types, since SQLite would
    // otherwise turn 12 into text or '2' into a number on insertion.
    const std::vector<Case> cases = {
        {"no table", "", std::vector<patchset::Mirror>{}},
        {"rows in order, the default weight",
         mirrors + "INSERT INTO mirrors VALUES ('https://b.test/x', 5);"
                   "INSERT INTO mirrors (url) VALUES ('http://a.test/');",
         std::vector<patchset::Mirror>{{"https://b.test/x", 5}, {"http://a.test/", 1}}},
        // Judged by the update, host by host.
        {"another scheme is read as it is",
         mirrors + "INSERT INTO mirrors VALUES ('ftp://c.test/', 1)",
         std::vector<patchset::Mirror>{{"ftp://c.test/", 1}}},
        {"a weight of 0", mirrors + "INSERT INTO mirrors VALUES ('https://b.test/', 0)",
         std::nullopt},
        {"a weight past the limit",
         mirrors + "INSERT INTO mirrors VALUES ('https://b.test/', 1001)", std::nullopt},
        {"a weight as text",
         "CREATE TABLE mirrors (url, weight); INSERT INTO mirrors VALUES ('https://b.test/', '2')",
         std::nullopt},
        {"a url that is a number",
         "CREATE TABLE mirrors (url, weight); INSERT INTO mirrors VALUES (12, 1)", std::nullopt},
        {"a url of NULL",
         "CREATE TABLE mirrors (url, weight); INSERT INTO mirrors VALUES (NULL, 1)", std::nullopt},
        {"a url too long",
         mirrors + "INSERT INTO mirrors VALUES ('https://b.test/" + std::string(2048, 'x') +
             "', 1)",
         std::nullopt},
        {"more than 32 rows", many, std::nullopt},
        {"no column weight",
         "CREATE TABLE mirrors (url); INSERT INTO mirrors VALUES ('https://b/')", std::nullopt},
    };
    TempFolder scratch;
    const std::filesystem::path path = scratch.path() / "client.db";
    for (const Case& c : cases) {
        ASSERT_TRUE(NewDatabase(path, clients + c.sql)) << c.name;
        // A refused mirror table does not make the manifest's rows unreadable.
        EXPECT_EQ(patchset::ReadManifest(path)->size(), 1u) << c.name;
        const Result<std::vector<patchset::Mirror>> read = patchset::ReadMirrors(path);
        EXPECT_EQ(read.ok(), c.read.has_value()) << c.name << ": " << read.error();
        if (read && c.read) {
            EXPECT_EQ(*read, *c.read) << c.name;
        }
    }

    // Replaced whole, then removed; the rows stay.
    const std::vector<patchset::Mirror> two = {{"https://x.test/", 2}, {"https://y.test/", 1}};
    // The file is still that of the last case, whose table has no weight column. Writing must
    // therefore replace the table itself; putting new rows into the old one would not be enough.
    ASSERT_TRUE(patchset::WriteMirrors(path, two).ok());
    EXPECT_EQ(*patchset::ReadMirrors(path), two);
    // An empty list takes the mirrors away, and reading then gives an empty list and no error.
    ASSERT_TRUE(patchset::WriteMirrors(path, {}).ok());
    EXPECT_TRUE(patchset::ReadMirrors(path)->empty());
    EXPECT_EQ(patchset::ReadManifest(path)->size(), 1u);
}

// What follows the last "=" is a weight unless it belongs to the path, as the "b/" in "a=b/" does.
// Nothing, "-1" and "2x" are refused and not taken as part of the address. Without a weight the
// mirror gets 1, and the scheme's letter case is kept as written.
TEST(Manifest, MirrorArgumentsTakeAWeightAfterTheLastEquals) {
    struct Case {
        std::string text;
        std::optional<patchset::Mirror> parsed;
    } cases[] = {
        {"https://m.test/patch", patchset::Mirror{"https://m.test/patch", 1}},
        {"HTTP://m.test/p/=7", patchset::Mirror{"HTTP://m.test/p/", 7}},
        {"https://m.test/a=b/=1000", patchset::Mirror{"https://m.test/a=b/", 1000}},
        {"https://m.test/=", std::nullopt},
        {"https://m.test/=-1", std::nullopt},
        {"https://m.test/=2x", std::nullopt},
        {"https://m.test/a=b/", patchset::Mirror{"https://m.test/a=b/", 1}},
        {"https://m.test/p q/", std::nullopt},
        {"https://m.test/p#f", std::nullopt},
        {"file:///srv/patch", std::nullopt},
        {"m.test/patch", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const Result<patchset::Mirror> parsed = patchset::ParseMirror(c.text);
        EXPECT_EQ(parsed.ok(), c.parsed.has_value()) << c.text;
        // An accepted text that should have been refused has already failed above, and it has
        // nothing to be compared with.
        if (parsed && c.parsed) {
            EXPECT_EQ(*parsed, *c.parsed) << c.text;
        }
    }
}

// The path is judged by Windows rules wherever the test runs. Separators of both kinds count, "."
// and ".." are resolved first, and what then leaves the folder or has a name Windows would change
// gives no path at all.
TEST(Manifest, DownloadPathStaysInsideTheClientFolderAndHoldsOnWindows) {
    struct Case {
        std::string file;
        std::optional<std::string> path;
    };
    // For an entry ending with ".gzip" the name without it has to hold as well: "sub/file..gzip"
    // would unpack to "sub/file.", and "a/..gzip" to "a/.". The ending on a folder is no matter,
    // so "a/...gzip/b.gzip" passes.
    const std::vector<Case> cases = {
        {"system/a.dat", "/g/c1/system/a.dat"},
        {"system//./a.dat.gzip", "/g/c1/system/a.dat.gzip"},
        {"x/../a.dat", "/g/c1/a.dat"},
        {"system\\sub\\a.dat", "/g/c1/system/sub/a.dat"},
        {"тексты/odd #name 100%.dat", "/g/c1/тексты/odd #name 100%.dat"},
        {"console.txt", "/g/c1/console.txt"},
        {"com10.txt", "/g/c1/com10.txt"},
        {"lpt.txt", "/g/c1/lpt.txt"},
        {".hidden", "/g/c1/.hidden"},
        // Out of the folder.
        {"../x.dat", std::nullopt},
        {"a/../../x.dat", std::nullopt},
        {"a\\..\\..\\x.dat", std::nullopt},
        {"..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\Windows\\x.dll", std::nullopt},
        {"C:/Windows/x.dll", std::nullopt},
        {"c:x.dll", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
        // Names Windows takes for something else.
        {"system/a:stream", std::nullopt},
        {"a.dat::$DATA", std::nullopt},
        {"CON", std::nullopt},
        {"sub/nul.txt", std::nullopt},
        {"Aux.tar.gz", std::nullopt},
        {"prn .txt", std::nullopt},
        {"COM1", std::nullopt},
        {"lpt9.dat", std::nullopt},
        {"com0", std::nullopt},
        {"COM\xC2\xB9.txt", std::nullopt},
        // Not UTF-8: Windows would make "a\xff" and "a\xfe" one file.
        {"a\xff", std::nullopt},
        {"sub\xfe/a.dat", std::nullopt},
        {"\xC0\xAF..\xC0\xAFx", std::nullopt},  // an overlong "/"
        {"\xED\xA0\x80.dat", std::nullopt},     // a surrogate
        {"\xD0", std::nullopt},                 // a letter cut short
        {"conin$", std::nullopt},
        {"CONOUT$.log", std::nullopt},
        {"sub/file.", std::nullopt},
        {"sub./file.txt", std::nullopt},
        {"file.txt ", std::nullopt},
        {"folder /file.txt", std::nullopt},
        // Compressed entries whose final path, without ".gzip", would name no
        // file of its own or one that Windows takes for something else.
        {".gzip", std::nullopt},
        {"a/.gzip", std::nullopt},
        {"a/..gzip", std::nullopt},
        {"...gzip", std::nullopt},
        {"sub/file..gzip", std::nullopt},
        {"file .gzip", std::nullopt},
        {"a/...gzip/b.gzip", "/g/c1/a/...gzip/b.gzip"},
        {"a.gzip", "/g/c1/a.gzip"},
    };
    for (const Case& c : cases) {
        // The folder ends with a slash here and has none in the call after the loop. Both must be
        // joined to the file with exactly one.
        EXPECT_EQ(patchset::DownloadPath("/g/c1/", c.file), c.path) << c.file;
    }
    EXPECT_EQ(patchset::DownloadPath("D:/Games/c1", "a.dat"), "D:/Games/c1/a.dat");
    // Without a folder there is nothing to stay inside of, so even a harmless name gets no path.
    EXPECT_EQ(patchset::DownloadPath("", "a.dat"), std::nullopt);
}

// `DownloadPaths` looks at the rows together, while `DownloadPath` sees one at a time. When two
// rows would end up as one file, neither gets a path, so the outcome does not depend on which of
// them comes first.
TEST(Manifest, RowsThatAliasEachOtherAreAllUnsafe) {
    // Rows can clash in two ways: by the file they unpack to, as 1 and 2 do, or by the path they
    // are downloaded to, as 9 and 10 do when case is ignored. A row refused on its own account,
    // like 13, takes no name away from others.
    const std::vector<patchset::Client> rows = {
        {"Data/Big.dat", 1, "h"},       // 0: the same file as 1 on Windows
        {"data/big.dat", 1, "h"},       // 1
        {"data/big.dat.gzip", 1, "h"},  // 2: unpacks to 1's file
        {"Тексты/Файл.txt", 1, "h"},    // 3: Cyrillic case, as 4
        {"тексты/файл.txt", 1, "h"},    // 4
        {"ÉTÉ.txt", 1, "h"},            // 5: Latin-1 case, as 6
        {"été.txt", 1, "h"},            // 6
        {"twice.txt", 1, "h"},          // 7: the very same row twice
        {"./twice.txt", 1, "h"},        // 8
        {"A.GZIP", 1, "h"},             // 9: a verbatim download path that is 10's too
        {"a.gzip", 1, "h"},             // 10
        {"alone.txt", 1, "h"},          // 11
        {"other/alone.txt", 1, "h"},    // 12
        {"../out.txt", 1, "h"},         // 13: unsafe on its own
        {"out.txt", 1, "h"},            // 14: what 13 would not alias, being refused
    };
    const std::vector<std::optional<std::string>> paths = patchset::DownloadPaths("/c", rows);
    // The result has one entry for each row in the same order, empty for an unsafe one, so that
    // positions can be matched.
    ASSERT_EQ(paths.size(), rows.size());
    std::vector<std::size_t> safe;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i]) {
            safe.push_back(i);
            // Being checked with the others changes whether a row has a path, never the path
            // itself.
            EXPECT_EQ(*paths[i], *patchset::DownloadPath("/c", rows[i].File));
        }
    }
    EXPECT_THAT(safe, testing::ElementsAre(11u, 12u, 14u));
}

// The limit is the size, a sixteenth of it and 65,536 bytes. For 60,000 that is 60,000 + 3,750 +
// 65,536 = 129,286.
TEST(Manifest, SizeLimitLeavesSlackOverTheRowsSize) {
    EXPECT_EQ(patchset::SizeLimit(0), 65536u);
    // A negative size counts as 0, so it can't turn into a huge unsigned limit.
    EXPECT_EQ(patchset::SizeLimit(-5), 65536u);
    EXPECT_EQ(patchset::SizeLimit(60000), 60000u + 3750u + 65536u);
    EXPECT_EQ(patchset::SizeLimit(std::int64_t{1} << 30), (1u << 30) + (1u << 26) + 65536u);
    // The gzip stream of content that does not compress stays within the limit.
    std::string random(1 << 20, '\0');
    std::uint32_t state = 7;
    for (char& c : random) {
        // A generator with a fixed start gives the same bytes on every run. The top 8 bits of its
        // state are used, the ones that look most random, so that the data does not compress.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    // For 1 MiB the limit is 1,048,576 + 65,536 + 65,536 = 1,179,648 bytes, which leaves room for
    // the little that gzip adds to such data.
    EXPECT_LE(Gzip(random).size(), patchset::SizeLimit(static_cast<std::int64_t>(random.size())));
}

// The pieces `PieceLength` cuts a whole buffer into, as (offset, length).
std::vector<std::pair<std::size_t, std::size_t>> Cut(std::string_view bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t at = 0; at < bytes.size();) {
        // Each call gets everything from the current position on and says how long the next piece
        // is. The loop needs an answer of at least 1 for text that is not empty.
        const std::size_t length = patchset::PieceLength(bytes.substr(at));
        pieces.emplace_back(at, length);
        at += length;
    }
    return pieces;
}

std::multiset<std::string> PieceTexts(std::string_view bytes) {
    // A multiset, because a file can hold the same piece more than once. Offsets are left out on
    // purpose: a piece that has only moved still counts as the same.
    std::multiset<std::string> texts;
    for (const auto& [at, length] : Cut(bytes)) {
        texts.emplace(bytes.substr(at, length));
    }
    return texts;
}

TEST(Pieces, LengthsStayWithinTheLimitsAndAverageNearTheTarget) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The checks after the loop use the first two cases by their position, so new ones belong at
    // the end.
    const std::vector<Case> cases = {
        {"game-like", GameLikeBytes(24 << 20)},
        {"all zero", std::string(5 << 20, '\0')},
        {"short", GameLikeBytes(100000)},
        {"just over the minimum", GameLikeBytes(patchset::kMinPiece + 1)},
    };
    for (const Case& c : cases) {
        const auto pieces = Cut(c.bytes);
        std::size_t total = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::size_t length = pieces[i].second;
            total += length;
            EXPECT_LE(length, patchset::kMaxPiece) << c.name;
            // The last piece is exempt from the minimum, since the file may simply end there.
            if (i + 1 < pieces.size()) {
                EXPECT_GE(length, patchset::kMinPiece) << c.name << " piece " << i;
            }
        }
        // With Cut adding up the lengths as it goes, this shows that the last piece does not reach
        // past the end.
        EXPECT_EQ(total, c.bytes.size()) << c.name;
    }
    // Content-defined data averages close to the target; no content cuts at the maximum.
    const auto pieces = Cut(cases[0].bytes);
    // The short last piece is counted too, which hardly matters with 24 MiB of data.
    const double average = static_cast<double>(cases[0].bytes.size()) / pieces.size();
    EXPECT_GT(average, 0.8 * patchset::kAvgPiece);
    EXPECT_LT(average, 1.5 * patchset::kAvgPiece);
    // Equal bytes offer no place to cut by content, so the piece runs on to the maximum.
    EXPECT_EQ(Cut(cases[1].bytes).front().second, patchset::kMaxPiece);
}

TEST(Pieces, AnEditMovesOnlyThePiecesAroundIt) {
    const std::string original = GameLikeBytes(16 << 20);
    const std::multiset<std::string> before = PieceTexts(original);
    struct Case {
        const char* name;
        std::string edited;
        // Zero for the deletion: it brings nothing new, so the pieces cut anew at its edges must
        // fit into the fixed allowance.
        std::size_t editBytes;  // new bytes the edit brings
    };
    std::string replaced = original;
    // Another seed, so the megabyte put in has nothing in common with the original.
    const std::string other = GameLikeBytes(1 << 20, 99);
    std::copy(other.begin(), other.end(), replaced.begin() + (7 << 20));
    const std::vector<Case> cases = {
        {"4 KiB inserted near the start",
         original.substr(0, 100000) + GameLikeBytes(4096, 3) + original.substr(100000), 4096},
        {"1000 bytes deleted in the middle",
         original.substr(0, 8 << 20) + original.substr((8 << 20) + 1000), 0},
        {"1 MiB replaced", replaced, 1 << 20},
        {"appended", original + GameLikeBytes(2 << 20, 5), 2 << 20},
    };
    // Beside the new bytes, at most the piece before the edit and the one it
    // runs into are cut anew; boundaries further away stay where they were.
    for (const Case& c : cases) {
        // Adds up the bytes of the pieces the original does not have, which is what a client with
        // the old file would have to fetch.
        std::size_t fresh = 0;
        for (const std::string& piece : PieceTexts(c.edited)) {
            fresh += before.count(piece) == 0 ? piece.size() : 0;
        }
        EXPECT_LE(fresh, c.editBytes + 2 * patchset::kMaxPiece) << c.name;
    }
    // Cutting the same bytes again gives the same pieces. Without that the comparison above would
    // mean nothing.
    EXPECT_EQ(PieceTexts(original), before);
}

TEST(Pieces, SplitterCutsAFileAsTheWholeBufferIsCut) {
    TempFolder folder;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1000}, std::size_t{(3 << 20) + 17}}) {
        // The size also serves as the seed, so each size has content of its own.
        const std::string bytes = GameLikeBytes(size, size);
        const auto path = folder.path() / "file.bin";
        WriteFile(path, bytes);
        Result<patchset::PieceSplitter> splitter = patchset::PieceSplitter::Open(path);
        ASSERT_TRUE(splitter) << splitter.error();
        std::vector<std::pair<std::size_t, std::size_t>> split;
        // An empty piece marks the end and is no error. The file of size 0 gives it at once, which
        // leaves an empty list, as Cut does.
        for (;;) {
            Result<std::string_view> piece = splitter->Next();
            ASSERT_TRUE(piece) << piece.error();
            if (piece->empty()) {
                break;
            }
            // After Next, `offset()` is the start of the piece just returned. The piece is a view,
            // so it is compared here, before Next is called again.
            EXPECT_TRUE(*piece ==
                        std::string_view(bytes).substr(splitter->offset(), piece->size()));
            split.emplace_back(splitter->offset(), piece->size());
        }
        EXPECT_EQ(split, Cut(bytes)) << size;
    }
    // A missing file is reported by Open and not by the first Next.
    EXPECT_FALSE(patchset::PieceSplitter::Open(folder.path() / "missing").ok());
}

TEST(Pieces, HashTextRoundTripsAndRefusesOtherText) {
    const patchset::PieceHash hash = patchset::HashPiece("piece");
    const std::string text = patchset::PieceHashText(hash);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(patchset::ParsePieceHash(text), hash);
    // The first two have the wrong length. The others have exactly 32 characters, so only a check
    // of each character can refuse the upper case, the "0x" and the trailing space.
    for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                   "0x" + std::string(30, '0'), std::string(31, '0') + " "}) {
        EXPECT_FALSE(patchset::ParsePieceHash(bad)) << bad;
    }
}

// A file's pieces as the generator lists them, with members packed by `GzipBuffer`.
std::vector<patchset::Piece> PiecesOf(std::string_view bytes, std::string* published = nullptr) {
    std::vector<patchset::Piece> pieces;
    // Where the next member starts in the published file. It grows by packed sizes while `at`
    // grows by unpacked ones, so the two drift apart.
    std::uint64_t memberOffset = 0;
    for (const auto& [at, length] : Cut(bytes)) {
        std::string member;
        EXPECT_TRUE(patchset::GzipBuffer(bytes.substr(at, length), member).ok());
        // The order is offset and length in the file, offset and length of the member, then the
        // hash. The hash is taken of the unpacked bytes, since those are what an old copy can be
        // searched for.
        pieces.push_back({at, length, memberOffset, member.size(),
                          patchset::HashPiece(bytes.substr(at, length))});
        memberOffset += member.size();
        // With a place given, the members are joined there in order, and the offsets listed above
        // are valid in exactly that text.
        if (published != nullptr) {
            *published += member;
        }
    }
    return pieces;
}

TEST(Pieces, DeltaPlanCopiesWhatTheOldCopyHasAndMergesAdjacentRanges) {
    TempFolder folder;
    const std::string old = GameLikeBytes(12 << 20);
    // Bytes 5 MiB to 8 MiB are new and the rest is as before, at the same offsets. The file stays
    // 12 MiB long.
    std::string updated = old.substr(0, 5 << 20) + GameLikeBytes(3 << 20, 42) + old.substr(8 << 20);
    std::string published;
    const std::vector<patchset::Piece> pieces = PiecesOf(updated, &published);
    // The members together are one gzip stream of the whole file.
    const Result<std::string> whole = Gunzip(published);
    // Pieces packed one by one can thus be fetched singly or as the whole file, from the same
    // published bytes.
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == updated);
    WriteFile(folder.path() / "old.bin", old);

    const Result<patchset::DeltaPlan> plan = patchset::PlanDelta(folder.path() / "old.bin", pieces);
    ASSERT_TRUE(plan) << plan.error();
    // The changed pieces lie next to each other, so their members are asked for as a single range.
    EXPECT_EQ(plan->ranges, 1u);
    // 3 MiB are new, and 1 MiB is allowed for the pieces at both edges, which mix old and new
    // bytes. More than 8 of the 12 MiB must come from the old copy.
    EXPECT_GT(plan->reusedBytes, updated.size() - (4 << 20));
    // Replaying the plan makes the new file.
    std::string made;
    std::uint64_t fetched = 0;
    std::size_t next = 0;
    for (const patchset::DeltaStep& step : plan->steps) {
        // Each step begins with the piece after the last one of the step before, so the steps can
        // be carried out in order by appending to the new file.
        EXPECT_EQ(step.firstPiece, next);
        next += step.pieceCount;
        // A copy step reads from the old file at its own offset, which need not be the place where
        // the bytes go in the new one.
        if (step.kind == patchset::DeltaStep::Kind::copy) {
            made += old.substr(step.oldOffset, step.length);
        } else {
            // A fetch step can span several members. They unpack as one stream, and `length` is
            // what they give together.
            const Result<std::string> unpacked =
                Gunzip(std::string_view(published).substr(step.memberOffset, step.memberLength));
            ASSERT_TRUE(unpacked);
            EXPECT_EQ(unpacked->size(), step.length);
            made += *unpacked;
            fetched += step.memberLength;
        }
    }
    EXPECT_EQ(next, pieces.size());
    // The plan's total counts packed bytes, the ones that travel, and agrees with the sum over the
    // fetch steps.
    EXPECT_EQ(fetched, plan->fetchBytes);
    EXPECT_TRUE(made == updated);

    // Nothing in common: one range, the whole published file.
    WriteFile(folder.path() / "other.bin", GameLikeBytes(2 << 20, 1234));
    const Result<patchset::DeltaPlan> none =
        patchset::PlanDelta(folder.path() / "other.bin", pieces);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ranges, 1u);
    // With nothing to reuse the plan still works and costs no more than the published file.
    EXPECT_EQ(none->fetchBytes, published.size());
    EXPECT_EQ(none->reusedBytes, 0u);
    // A missing old copy is an error and not a plan that fetches everything; that choice stays
    // with the caller.
    EXPECT_FALSE(patchset::PlanDelta(folder.path() / "missing.bin", pieces).ok());
}

// A file's pieces as a plan needs them: hashes and lengths (members made up).
std::vector<patchset::Piece> ListedPieces(std::string_view bytes) {
    std::vector<patchset::Piece> pieces;
    for (const auto& [at, length] : Cut(bytes)) {
        // The members stand at the same offsets and lengths as the pieces themselves. That is
        // enough for planning and saves packing 80 MiB for every case.
        pieces.push_back({at, length, at, length, patchset::HashPiece(bytes.substr(at, length))});
    }
    return pieces;
}

TEST(Pieces, SamplesOfALargeOldCopyFindWhatItShares) {
    TempFolder folder;
    const std::size_t size = 80 << 20;
    const std::string old = GameLikeBytes(size, 11);
    std::string scattered = old;
    // The offset is the seed as well, so the two assets differ from each other and from the old
    // copy.
    for (const std::size_t at : {std::size_t{3} << 20, std::size_t{41} << 20}) {
        const std::string asset = GameLikeBytes(1 << 20, at);
        std::copy(asset.begin(), asset.end(), scattered.begin() + static_cast<long>(at));
    }
    const std::string rewritten = GameLikeBytes(size, 12);
    struct Case {
        const char* name;
        std::string updated;
        std::uint64_t reusedAtLeast;
        std::uint64_t reusedAtMost;
    };
    // Two new assets are 2 MiB, and 2 MiB more are allowed for the pieces at their edges. Of the 8
    // MiB kept at the end at least 6 must be found. For the file rewritten whole both bounds are
    // 0, so nothing may be claimed as reused.
    const std::vector<Case> cases = {
        {"two assets swapped", scattered, size - (4 << 20), size},
        // Only the last 8 MiB kept: the last sample lies in it.
        {"all but the end rewritten",
         rewritten.substr(0, size - (8 << 20)) + old.substr(size - (8 << 20)), 6 << 20, 8 << 20},
        {"rewritten whole", rewritten, 0, 0},
    };
    WriteFile(folder.path() / "old.bin", old);
    for (const Case& c : cases) {
        const Result<patchset::DeltaPlan> plan =
            patchset::PlanDelta(folder.path() / "old.bin", ListedPieces(c.updated));
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_GE(plan->reusedBytes, c.reusedAtLeast) << c.name;
        EXPECT_LE(plan->reusedBytes, c.reusedAtMost) << c.name;
    }
}

TEST(Pieces, IndexReadsBackOnlyPiecesThatDescribeTheRow) {
    TempFolder folder;
    const auto path = folder.path() / "client.db";
    const std::string create =
        "CREATE TABLE clients (file TEXT, size INTEGER, hash TEXT);"
        "CREATE TABLE file_pieces (file TEXT NOT NULL, piece INTEGER NOT NULL, offset INTEGER NOT "
        "NULL, length INTEGER NOT NULL, member_offset INTEGER NOT NULL, member_length INTEGER NOT "
        "NULL, hash TEXT NOT NULL, PRIMARY KEY (file, piece)) WITHOUT ROWID;";
    // The quotes are part of the string, since it is put into the SQL as it is.
    const std::string h("'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'");
    // Two pieces of a 300,000-byte file: 200,000 and 100,000 bytes.
    const auto rows = [&](const std::string& second) {
        // The first piece is the same in every case: 200,000 bytes from 0, packed into 1,000 from
        // 0. A good second one therefore starts at 200,000 in the file and at 1,000 among the
        // members, and ends at 300,000.
        return "INSERT INTO file_pieces VALUES ('f.gzip', 0, 0, 200000, 0, 1000, " + h + ");" +
               "INSERT INTO file_pieces VALUES ('f.gzip', " + second + ");";
    };
    struct Case {
        const char* name;
        std::string sql;
        std::optional<std::size_t> pieces;  // none: refused
    };
    // Each bad row differs from the good one in the value its name tells, or in two where a gap
    // has to keep the end in place: 200,001 + 99,999 is still 300,000, so only the gap can refuse
    // it.
    const std::vector<Case> cases = {
        {"good", rows("1, 200000, 100000, 1000, 500, " + h), 2},
        {"a gap in the file", rows("1, 200001, 99999, 1000, 500, " + h), std::nullopt},
        {"a gap between members", rows("1, 200000, 100000, 1001, 500, " + h), std::nullopt},
        {"numbered out of turn", rows("2, 200000, 100000, 1000, 500, " + h), std::nullopt},
        {"short of the row's size", rows("1, 200000, 99999, 1000, 500, " + h), std::nullopt},
        {"past the row's size", rows("1, 200000, 100001, 1000, 500, " + h), std::nullopt},
        {"a member far past its piece", rows("1, 200000, 100000, 1000, 200000, " + h),
         std::nullopt},
        {"an empty member", rows("1, 200000, 100000, 1000, 0, " + h), std::nullopt},
        {"a hash that is no hash", rows("1, 200000, 100000, 1000, 500, 'xyz'"), std::nullopt},
        {"a fractional length", rows("1, 200000, 100000.5, 1000, 500, " + h), std::nullopt},
        {"a negative offset", rows("1, -1, 100000, 1000, 500, " + h), std::nullopt},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        {
            // The inner block closes the database before the index opens the same file.
            Result<sqlite::Database> db =
                sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->ExecuteScript(create + c.sql).ok()) << c.name;
        }
        Result<patchset::PieceIndex> index = patchset::PieceIndex::Open(path);
        // Opening succeeds for the bad rows too. They are judged when their file is asked for,
        // against the size the caller gives.
        ASSERT_TRUE(index) << index.error();
        const Result<std::vector<patchset::Piece>> pieces = index->Of("f.gzip", 300000);
        // Turns a refusal into none, so that one comparison covers both the outcome and the count.
        EXPECT_EQ(pieces ? std::optional(pieces->size()) : std::nullopt, c.pieces) << c.name;
        // Other files have none; the same index answers again.
        const Result<std::vector<patchset::Piece>> other = index->Of("g.gzip", 300000);
        // An earlier refusal does not spoil the index: a file without pieces still gets an empty
        // list and no error.
        ASSERT_TRUE(other) << c.name;
        EXPECT_TRUE(other->empty());
    }
    // A manifest without the table lists no pieces.
    std::filesystem::remove(path);
    {
        Result<sqlite::Database> db =
            sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
        ASSERT_TRUE(
            db->ExecuteScript("CREATE TABLE clients (file TEXT, size INTEGER, hash TEXT)").ok());
    }
    Result<patchset::PieceIndex> bare = patchset::PieceIndex::Open(path);
    ASSERT_TRUE(bare);
    // A missing table counts the same as a file without pieces, so the caller needs no separate
    // case for it.
    const Result<std::vector<patchset::Piece>> none = bare->Of("f.gzip", 300000);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Packs, NamesNoClientFileCanTake) {
    // Numbers are filled up to five digits and may grow longer: 0 gives 00000, while 123456 keeps
    // its six.
    EXPECT_EQ(patchset::PackName(0), "packs/00000.gzip.gzip");
    EXPECT_EQ(patchset::PackName(123456), "packs/123456.gzip.gzip");
    // 99999 and 100000 lie on either side of the change from five digits to six. Taking one ending
    // off such a name leaves another, as in "packs/00000.gzip".
    for (std::size_t number : {0u, 7u, 99999u, 100000u}) {
        const std::string name = patchset::PackName(number);
        EXPECT_TRUE(patchset::IsPackName(name)) << name;
        // Neither a verbatim entry nor a compressed one can have this name:
        // either would come from a client file ending with ".gzip".
        EXPECT_TRUE(patchset::HasGzipSuffix(patchset::RemoveGzipSuffix(std::string_view(name))))
            << name;
    }
    // A path counts as below only if something follows a full pack name and a slash. The pack
    // itself does not, nor does another file in the folder.
    EXPECT_TRUE(patchset::BelowPackName("packs/00001.gzip.gzip/a/b.txt"));
    EXPECT_FALSE(patchset::BelowPackName("packs/00001.gzip.gzip"));
    EXPECT_FALSE(patchset::BelowPackName("packs/readme.txt"));
    for (const char* other :
         {"packs/0001.gzip.gzip", "packs/00001.gzip", "x/00001.gzip.gzip",
          "packs/../00001.gzip.gzip", "packs/0000a.gzip.gzip", "packs/00001.gzip.gzip?x"}) {
        // Each is a near miss: four digits, a single ending, another folder, a path that would
        // have to be resolved first, a letter among the digits, or text after the name.
        EXPECT_FALSE(patchset::IsPackName(other)) << other;
    }
}

TEST(Packs, IndexTakesOnlyMembersThatFollowEachOther) {
    TempFolder folder;
    const auto path = folder.path() / "client.db";
    // No key, so that a file can be listed twice.
    const std::string create =
        "CREATE TABLE clients (file TEXT, size INTEGER, hash TEXT);"
        "CREATE TABLE file_packs (file TEXT, pack TEXT, offset INTEGER, length INTEGER);"
        "INSERT INTO file_packs VALUES ('a', 'packs/00000.gzip.gzip', 0, 100);"
        "INSERT INTO file_packs VALUES ('c', 'packs/00001.gzip.gzip', 0, 40);";
    // The fixed rows put "a" at bytes 0 to 99 of the first pack, so a good "b" starts at 100. "c"
    // fills a second pack, which shows that each pack is counted from its own start.
    const auto second = [](const std::string& values) {
        return "INSERT INTO file_packs VALUES (" + values + ");";
    };
    struct Case {
        const char* name;
        std::string sql;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"good", second("'b', 'packs/00000.gzip.gzip', 100, 50"), true},
        {"a gap", second("'b', 'packs/00000.gzip.gzip', 101, 50"), false},
        {"an overlap", second("'b', 'packs/00000.gzip.gzip', 99, 50"), false},
        {"not from byte 0", second("'b', 'packs/00002.gzip.gzip', 10, 50"), false},
        {"a file twice", second("'a', 'packs/00000.gzip.gzip', 100, 50"), false},
        {"a compressed entry", second("'b.gzip', 'packs/00000.gzip.gzip', 100, 50"), false},
        {"a pack outside packs/", second("'b', '../00000.gzip.gzip', 0, 50"), false},
        {"a member too short for gzip", second("'b', 'packs/00000.gzip.gzip', 100, 5"), false},
        {"a member no small file has", second("'b', 'packs/00000.gzip.gzip', 100, 200000"), false},
        {"a negative offset", second("'b', 'packs/00000.gzip.gzip', -100, 50"), false},
        {"a fractional length", second("'b', 'packs/00000.gzip.gzip', 100, 50.5"), false},
        {"no pack", second("'b', NULL, 100, 50"), false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        {
            Result<sqlite::Database> db =
                sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->ExecuteScript(create + c.sql).ok()) << c.name;
        }
        const Result<patchset::PackIndex> index = patchset::PackIndex::Open(path);
        // Unlike the index of pieces, this one is checked whole when it is opened, and one bad row
        // refuses all of it.
        EXPECT_EQ(index.ok(), c.taken) << c.name;
        if (index) {
            // Two names for three members: a pack is listed once, however many files it holds.
            ASSERT_EQ(index->packs().size(), 2u);
            const std::optional<patchset::PackMember> b = index->Of("b");
            ASSERT_TRUE(b);
            // A member holds its pack's position in `packs()` and not the name.
            EXPECT_EQ(index->packs()[b->pack], "packs/00000.gzip.gzip");
            EXPECT_EQ(b->offset, 100u);
            EXPECT_EQ(b->length, 50u);
            // A file in no pack gives none, which is an ordinary answer.
            EXPECT_FALSE(index->Of("d"));
        }
    }
    // A manifest without the table packs nothing.
    std::filesystem::remove(path);
    {
        Result<sqlite::Database> db =
            sqlite::Database::Open(path, sqlite::Database::Mode::readWriteCreate);
        ASSERT_TRUE(
            db->ExecuteScript("CREATE TABLE clients (file TEXT, size INTEGER, hash TEXT)").ok());
    }
    const Result<patchset::PackIndex> bare = patchset::PackIndex::Open(path);
    ASSERT_TRUE(bare);
    // Opening succeeds here too: without the table there is an empty index and no failure.
    EXPECT_TRUE(bare->empty());
}

TEST(Packs, RangesJoinRunsAndGapsCheaperThanARoundTrip) {
    using Member = patchset::NeededMember;
    // Members of 100 bytes at 0, 100, 200 (a run), then 400 and 1000.
    const std::vector<Member> members = {{0, 100}, {100, 100}, {200, 100}, {400, 100}, {1000, 100}};
    struct Case {
        std::uint64_t gapLimit;
        // Both ends are included, so three members of 100 bytes from 0 are 0 to 299.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // first, last
    };
    // Bytes 300 to 399 are a gap of 100, which a limit of 99 leaves open and one of 100 closes.
    // The gap from 500 to 999 is 500 bytes and is closed at exactly that limit. Members that touch
    // are joined even at 0.
    const std::vector<Case> cases = {
        {0, {{0, 299}, {400, 499}, {1000, 1099}}},
        {99, {{0, 299}, {400, 499}, {1000, 1099}}},
        {100, {{0, 499}, {1000, 1099}}},
        {500, {{0, 1099}}},
    };
    for (const Case& c : cases) {
        const std::vector<patchset::PackRange> ranges =
            patchset::PlanPackRanges(members, c.gapLimit);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        std::size_t next = 0;
        for (const patchset::PackRange& range : ranges) {
            got.emplace_back(range.first, range.last);
            // Every member in exactly one range, in order.
            EXPECT_EQ(range.firstMember, next) << c.gapLimit;
            next += range.memberCount;
        }
        // Together with the check in the loop this shows that no member is left out at the end.
        EXPECT_EQ(next, members.size()) << c.gapLimit;
        EXPECT_EQ(got, c.ranges) << c.gapLimit;
    }
    EXPECT_TRUE(patchset::PlanPackRanges({}, 100).empty());
    // 30 ms at 10 MB/s is worth 300,000 bytes; nothing measured yet, nothing.
    EXPECT_EQ(patchset::GapLimit(10e6, std::chrono::milliseconds(30)), 300000u);
    EXPECT_EQ(patchset::GapLimit(0, std::chrono::milliseconds(30)), 0u);
}

}  // namespace
