// The patch set format pieces: file hash, gzip streams in both directions,
// and the file-to-file helpers that never leave a half-written target.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "patchset/patchset.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Bytes that compress somewhat but not trivially, spanning several blocks.
std::string SampleBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((i % 97 < 60) ? 'a' + (i % 26) : (state >> 16));
    }
    return bytes;
}

std::string Gzip(std::string_view bytes) {
    patchset::GzipWriter writer;
    std::string out;
    const patchset::ByteSink sink = [&](std::string_view piece) {
        out.append(piece);
        return Status();
    };
    EXPECT_TRUE(writer.Write(bytes, sink).ok());
    EXPECT_TRUE(writer.Finish(sink).ok());
    return out;
}

// Unpacks `packed` fed in pieces of `pieceSize`; the error text on failure.
Result<std::string> Gunzip(std::string_view packed, std::size_t pieceSize = 1 << 20) {
    patchset::GzipReader reader;
    std::string out;
    const patchset::ByteSink sink = [&](std::string_view piece) {
        out.append(piece);
        return Status();
    };
    for (std::size_t at = 0; at < packed.size(); at += pieceSize) {
        if (Status fed = reader.Write(packed.substr(at, pieceSize), sink); !fed) {
            return fed;
        }
    }
    if (Status finished = reader.Finish(); !finished) {
        return finished;
    }
    return out;
}

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(platform::Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileHash, KnownValuesAndStreamingAgree) {
    // Reference values of XXH3 64-bit with seed 651.
    EXPECT_EQ(patchset::HashText(""), "12622145309654307788");
    EXPECT_EQ(patchset::HashText("The quick brown fox jumps over the lazy dog"),
              "14563959698320164383");

    TempFolder folder;
    const std::string large = SampleBytes(3 * patchset::kBlockSize + 17);
    WriteFile(folder.path() / "empty.bin", "");
    WriteFile(folder.path() / "large.bin", large);
    EXPECT_EQ(patchset::GetHash(folder.path() / "empty.bin"), "12622145309654307788");
    EXPECT_EQ(patchset::GetHash(folder.path() / "large.bin"), patchset::HashText(large));

    patchset::FileHasher hasher;
    for (std::size_t at = 0; at < large.size(); at += 1000) {
        hasher.Update(std::string_view(large).substr(at, 1000));
    }
    EXPECT_EQ(hasher.Text(), patchset::HashText(large));
}

TEST(FileHash, PathRules) {
    TempFolder folder;
    const auto root = folder.path();
    WriteFile(root / "a.dat", "plain");
    WriteFile(root / "a.dat.GZIP", "upper");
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
        EXPECT_EQ(patchset::RemoveGzipSuffix(platform::PathFromUtf8(c.in)),
                  platform::PathFromUtf8(c.out))
            << c.in;
    }
}

TEST(GzipWriter, HeaderHasNoNameCommentOrTimeAndRoundTrips) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, 5 * patchset::kBlockSize + 3}) {
        const std::string input = SampleBytes(size);
        const std::string packed = Gzip(input);
        ASSERT_GE(packed.size(), 18u);
        // magic, deflate, no flags (no name, comment, extra), mtime 0, best compression, OS unknown
        EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10))
            << size;
        Result<std::string> unpacked = Gunzip(packed);
        ASSERT_TRUE(unpacked.ok()) << unpacked.error();
        EXPECT_TRUE(*unpacked == input) << size;
    }
}

TEST(GzipReader, ReadsMembersAsOneStreamInAnyPieces) {
    const std::string first = SampleBytes(200000), second = "and the tail\n";
    // A member written by another tool, with a file name and a time in its header.
    const std::string foreign = FromHex(
        "1f8b080800f1536502ff6e6f74652e747874002b284dcac92cce484d5148aa5448cccb2fc9482d5228c9cfcfe1"
        "0200577dd1f41a000000");
    const std::string packed = Gzip(first) + Gzip(second) + foreign + Gzip("");
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
        Result<std::string> unpacked = Gunzip(packed, piece);
        ASSERT_TRUE(unpacked.ok()) << piece << ": " << unpacked.error();
        EXPECT_TRUE(*unpacked == first + second + "published by another tool\n") << piece;
    }
}

TEST(GzipReader, RefusesBrokenStreams) {
    const std::string good = Gzip(SampleBytes(100000));
    std::string badCrc = good;
    badCrc[badCrc.size() - 6] ^= 0x01;
    std::string badLength = good;
    badLength[badLength.size() - 2] ^= 0x01;
    std::string badData = good;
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
        Result<std::string> unpacked = Gunzip(c.packed, 1000);
        EXPECT_FALSE(unpacked.ok()) << c.name;
        EXPECT_TRUE(unpacked.error().starts_with("gzip: ")) << c.name << ": " << unpacked.error();
    }
}

TEST(FileCopy, GzipAndGunzipFiles) {
    TempFolder folder;
    const auto root = folder.path();
    const std::string content = SampleBytes(400000);
    WriteFile(root / "client" / "big.dat", content);
    WriteFile(root / "patch" / "big.dat.gzip", "old published file");

    Result<patchset::CopyTotals> packed =
        patchset::GzipFile(root / "client" / "big.dat", root / "patch" / "big.dat.gzip");
    ASSERT_TRUE(packed.ok()) << packed.error();
    EXPECT_EQ(packed->bytesIn, content.size());
    EXPECT_EQ(packed->bytesOut, std::filesystem::file_size(root / "patch" / "big.dat.gzip"));
    EXPECT_EQ(packed->hash, patchset::HashText(content));
    EXPECT_EQ(NamesIn(root / "patch"), std::vector<std::string>{"big.dat.gzip"});

    Result<patchset::CopyTotals> unpacked =
        patchset::GunzipFile(root / "patch" / "big.dat.gzip", root / "update" / "big.dat");
    EXPECT_FALSE(unpacked.ok()) << "the target's folder does not exist";
    std::filesystem::create_directories(root / "update");
    WriteFile(root / "update" / "big.dat", "stale");
    unpacked = patchset::GunzipFile(root / "patch" / "big.dat.gzip", root / "update" / "big.dat");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(unpacked->bytesOut, content.size());
    EXPECT_EQ(unpacked->hash, patchset::HashText(content));
    EXPECT_TRUE(ReadFile(root / "update" / "big.dat") == content);
    EXPECT_EQ(NamesIn(root / "update"), std::vector<std::string>{"big.dat"});

    Result<patchset::CopyTotals> copied =
        patchset::CopyFile(root / "client" / "big.dat", root / "update" / "copy.dat");
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied->hash, patchset::HashText(content));
    EXPECT_TRUE(ReadFile(root / "update" / "copy.dat") == content);
}

TEST(FileCopy, FailuresLeaveTheTargetAsItWas) {
    TempFolder folder;
    const auto root = folder.path();
    const std::string packed = Gzip(SampleBytes(1000000));
    WriteFile(root / "truncated.gzip", packed.substr(0, packed.size() - 100));
    WriteFile(root / "whole.gzip", packed);
    WriteFile(root / "out" / "final.dat", "the previous file");

    const auto target = root / "out" / "final.dat";
    int blocks = 0;
    const patchset::StopCheck stopAfterOneBlock = [&] { return ++blocks > 1; };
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
    EXPECT_EQ(NamesIn(root / "out"), std::vector<std::string>{"final.dat"});
}

}  // namespace
