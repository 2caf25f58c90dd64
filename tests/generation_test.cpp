// The patch set generator: what a run publishes and writes into the manifest,
// the page's reports and log lines, stopping, and the check of a folder
// against a manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "generation/generation.h"
#include "generation/internal.h"
#include "log/log.h"
#include "pagepaths/pagepaths.h"
#include "patchset/patchset.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "sqlite/sqlite.h"
#include "support/temp_folder.h"

namespace {

using generation::Client;
using generation::CreateInfo;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

// Fills `size` bytes with alternating runs of 64: the top byte of a linear congruential generator,
// then a stretch of the alphabet. The letters let gzip shrink the result, while the noise keeps it
// from collapsing to almost nothing. The same size and seed give the same bytes, so an expectation
// can be worked out from the content a test wrote.
std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < size; ++i) {
        // The state also advances through the letter runs, and its 32-bit overflow is a defined
        // wrap, so the content doesn't depend on the platform.
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>((i / 64) % 2 == 0 ? state >> 24 : 'a' + i % 26);
    }
    return bytes;
}

std::string Utf8(const std::filesystem::path& path) {
    return platform::Utf8(path);
}

// Works on its own copy and orders by the bytes of File, which makes row-by-row comparison
// independent of the order the rows were stored in.
std::vector<Client> SortedRows(std::vector<Client> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const Client& a, const Client& b) { return a.File < b.File; });
    return rows;
}

// A manifest that can't be read is counted as a failure but doesn't end the test: the caller gets
// an empty list. Tests that index into the rows therefore assert the size first.
std::vector<Client> ManifestRows(const std::filesystem::path& saveFolder) {
    Result<std::vector<Client>> rows = patchset::ReadManifest(saveFolder / "client.db");
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows ? SortedRows(*rows) : std::vector<Client>{};
}

// Every file below `folder`, relative and "/"-separated, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The iterator doesn't descend into directory links, and it throws if `folder` is missing, so
    // the folder has to exist by now.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.push_back(generation::RowName(entry.path().lexically_relative(folder), false));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Unpacks to one scratch name that lies beside the client and save folders, so FilesBelow(save())
// doesn't list it. Each call replaces the result of the one before.
std::string Unpacked(const std::filesystem::path& packed, const TempFolder& scratch) {
    const auto target = scratch.path() / "unpacked.tmp";
    Result<patchset::CopyTotals> unpacked = patchset::GunzipFile(packed, target);
    EXPECT_TRUE(unpacked.ok()) << unpacked.error();
    return ReadFile(target);
}

// The reports and log lines of page runs, caught; a test may hold up the
// run's thread inside one kind of report.
class PageCatcher {
  public:
    struct Report {
        std::int64_t files, totalFiles;
        int status;
        bool forced;
        bool operator==(const Report&) const = default;
    };

    // The callbacks capture `this`, so the catcher must outlive the run it is handed to. Each of
    // them takes lock_, because a run on another thread may report while the test's thread reads.
    generation::PageReports reports() {
        generation::PageReports reports;
        reports.send = [this](const CreateInfo& info, bool force) {
            std::unique_lock hold(lock_);
            reports_.push_back(Report{info.Files, info.TotalFiles, info.Status, force});
            if (force) {
                timeline_.push_back("report " + std::to_string(info.Status));
            }
            // The report is stored before the wait, so the test can already see it. Waiting gives
            // up lock_, which lets the test call WaitUntilHeld, the getters and Release while the
            // run's thread stands here. There is no timeout: without Release the run doesn't go
            // on.
            if (holdThrottled_ && !force) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(hold, [this] { return !holdThrottled_; });
            }
        };
        reports.log = [this](const std::string& line) {
            std::lock_guard hold(lock_);
            lines_.push_back(line);
        };
        reports.error = [this](const std::string& text) {
            std::lock_guard hold(lock_);
            errors_.push_back(text);
            timeline_.push_back(text);
        };
        return reports;
    }

    // Sets the flag without taking the lock, so it has to be called before the run's thread
    // starts.
    void HoldFirstProgressReport() { holdThrottled_ = true; }
    // Blocks until an unforced report has arrived and is being held. held_ stays true after
    // Release, so one catcher serves for one hold.
    void WaitUntilHeld() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return held_; });
    }
    // Clears the flag for good: the held report returns, and later unforced reports pass without
    // waiting.
    void Release() {
        std::lock_guard hold(lock_);
        holdThrottled_ = false;
        changed_.notify_all();
    }

    // Hands out a copy made under the lock, so the result stays valid and unchanged while a run
    // goes on adding reports.
    std::vector<Report> Reports() {
        std::lock_guard hold(lock_);
        return reports_;
    }
    std::vector<std::string> Lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }
    std::vector<std::string> Errors() {
        std::lock_guard hold(lock_);
        return errors_;
    }
    // The forced reports ("report <status>") and the error replies, in the order sent.
    std::vector<std::string> Timeline() {
        std::lock_guard hold(lock_);
        return timeline_;
    }
    // The forced reports only: those always reach the page.
    std::vector<Report> ForcedReports() {
        // Filters the copy from Reports(), which locks by itself. Holding lock_ here as well would
        // deadlock, since std::mutex isn't recursive.
        std::vector<Report> forced;
        for (const Report& report : Reports()) {
            if (report.forced) {
                forced.push_back(report);
            }
        }
        return forced;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool holdThrottled_ = false;
    bool held_ = false;
    std::vector<Report> reports_;
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
    std::vector<std::string> timeline_;
};

// GoogleTest builds a new fixture for each test, so no files carry over from one test to the next.
// client() and save() just name paths; a test creates the save folder itself before a run that is
// meant to succeed.
class GenerationTest : public testing::Test {
  protected:
    std::filesystem::path client() const { return scratch_.path() / "client"; }
    std::filesystem::path save() const { return scratch_.path() / "patch"; }
    void Put(const std::string& rel, const std::string& content) {
        WriteFile(client() / rel, content);
    }

    // Calls the generator directly and hands back its Outcome, for tests that look at the result
    // and the files rather than at what a page is told.
    generation::Outcome Run(unsigned workers, const std::filesystem::path& saveFolder) {
        generation::Job job;
        job.clientFolder = client();
        job.saveFolder = saveFolder;
        job.workers = workers;
        return generation::Generate(job);
    }

    // Goes through the page's entry point. The call returns when the run is over, so the catcher
    // can be read straight after it. With `workers` left at 0 the generator chooses the number,
    // which the log line is expected to give as DefaultWorkers().
    void RunPage(PageCatcher& catcher, unsigned workers = 0) {
        generation::StartGeneration(Utf8(client()), Utf8(save()), catcher.reports(), workers);
    }

    TempFolder scratch_;
};

TEST_F(GenerationTest, PublishesVerbatimAndCompressedEntries) {
    // Sizes around the verbatim limit, a nested file, an empty one, and one
    // large enough to be published in pieces by several workers.
    const std::map<std::string, std::string> files = {
        {"exact.bin", Bytes(51200, 1)},
        {"over.bin", Bytes(51201, 2)},
        {"system/options.ini", "[video]\nwidth=1024\n"},
        {"empty.txt", ""},
        {"data/maps/big.pak", Bytes(5 * 1024 * 1024 + 70000, 3)},
    };
    for (const auto& [rel, content] : files) {
        Put(rel, content);
    }
    const std::map<std::string, std::string> published = {
        {"exact.bin", "exact.bin"},
        {"over.bin", "over.bin.gzip"},
        {"system/options.ini", "system/options.ini"},
        {"empty.txt", "empty.txt"},
        {"data/maps/big.pak", "data/maps/big.pak.gzip"},
    };

    std::vector<Client> expected;
    for (const auto& [rel, content] : files) {
        expected.push_back(Client{published.at(rel), static_cast<std::int64_t>(content.size()),
                                  patchset::HashText(content)});
    }
    expected = SortedRows(expected);

    std::map<std::string, std::string> firstOutput;
    for (unsigned workers : {1u, 4u}) {
        const auto saveFolder = save() / std::to_string(workers);
        std::filesystem::create_directories(saveFolder);
        const generation::Outcome outcome = Run(workers, saveFolder);
        ASSERT_TRUE(outcome.manifest.ok()) << outcome.manifest.error();
        EXPECT_EQ(outcome.totalFiles, 5);
        EXPECT_TRUE(outcome.failed.empty());

        const std::vector<Client> rows = ManifestRows(saveFolder);
        ASSERT_EQ(rows.size(), expected.size()) << workers;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].File, expected[i].File) << workers;
            EXPECT_EQ(rows[i].Size, expected[i].Size) << rows[i].File;
            EXPECT_EQ(rows[i].Hash, expected[i].Hash) << rows[i].File;
        }
        EXPECT_THAT(FilesBelow(saveFolder),
                    ElementsAre("client.db", "data/maps/big.pak.gzip", "empty.txt", "exact.bin",
                                "over.bin.gzip", "packs/00000.gzip.gzip", "system/options.ini"));
        // Every client file's SHA-256, in the table beside "clients".
        const Result<patchset::FileDigests> digests =
            patchset::ReadFileDigests(saveFolder / "client.db");
        ASSERT_TRUE(digests) << digests.error();
        EXPECT_EQ(digests->size(), files.size());
        for (const auto& [rel, content] : files) {
            platform::Digest sha256(platform::DigestKind::sha256);
            sha256.Update(content);
            const auto digest = digests->find(published.at(rel));
            ASSERT_NE(digest, digests->end()) << rel;
            EXPECT_EQ(digest->second, sha256.FinishHex()) << rel << ", " << workers;
        }
        for (const auto& [rel, content] : files) {
            const auto path = saveFolder / platform::PathFromUtf8(published.at(rel));
            const bool compressed = patchset::HasGzipSuffix(published.at(rel));
            EXPECT_TRUE((compressed ? Unpacked(path, scratch_) : ReadFile(path)) == content) << rel;
            // The same bytes however many workers made them.
            if (workers == 1) {
                firstOutput[rel] = ReadFile(path);
            } else {
                EXPECT_TRUE(ReadFile(path) == firstOutput[rel]) << rel;
            }
        }
        const std::string manifest = ReadFile(saveFolder / "client.db");
        if (workers == 1) {
            firstOutput["client.db"] = manifest;
        } else {
            EXPECT_TRUE(manifest == firstOutput["client.db"]);
        }

        // The large file's pieces: each member unpacks to its piece, whose hash it lists.
        Result<patchset::PieceIndex> index = patchset::PieceIndex::Open(saveFolder / "client.db");
        ASSERT_TRUE(index) << index.error();
        const std::string& big = files.at("data/maps/big.pak");
        const Result<std::vector<patchset::Piece>> pieces =
            index->Of("data/maps/big.pak.gzip", static_cast<std::int64_t>(big.size()));
        ASSERT_TRUE(pieces) << pieces.error();
        EXPECT_GE(pieces->size(), 5u);
        const std::string published = ReadFile(saveFolder / "data/maps/big.pak.gzip");
        EXPECT_EQ(patchset::PublishedSize(*pieces), published.size());
        for (const patchset::Piece& piece : *pieces) {
            const std::string raw = big.substr(piece.offset, piece.length);
            EXPECT_EQ(patchset::HashPiece(raw), piece.hash);
            std::string member;
            ASSERT_TRUE(patchset::GzipBuffer(raw, member).ok());
            EXPECT_TRUE(published.substr(piece.memberOffset, piece.memberLength) == member);
        }
        for (const char* unpieced : {"over.bin.gzip", "exact.bin"}) {
            const Result<std::vector<patchset::Piece>> none = index->Of(unpieced, 51201);
            ASSERT_TRUE(none);
            EXPECT_TRUE(none->empty()) << unpieced;
        }
    }

    Result<sqlite::Database> db =
        sqlite::Database::Open(save() / "1" / "client.db", sqlite::Database::Mode::readOnly);
    ASSERT_TRUE(db.ok());
    Result<sqlite::Statement> schema =
        db->Prepare("SELECT sql FROM sqlite_master WHERE name = 'clients'");
    ASSERT_TRUE(schema.ok());
    ASSERT_TRUE(*schema->Step());
    EXPECT_EQ(
        schema->Text(0),
        "CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL)");
}

TEST_F(GenerationTest, PacksHoldTheSmallFilesInManifestOrder) {
    // Enough small files for several packs, beside files that are never packed.
    std::map<std::string, std::string> small;
    for (unsigned i = 0; i < 500; ++i) {
        std::string rel = "d";
        rel += std::to_string(i % 7);
        rel += "/f";
        rel += std::to_string(i);
        rel += ".bin";
        small[rel] = Bytes(i == 0 ? 0 : 1 + (i * 7919) % patchset::kVerbatimLimit, i);
    }
    small["exact.bin"] = Bytes(patchset::kVerbatimLimit, 1);
    for (const auto& [rel, content] : small) {
        Put(rel, content);
    }
    Put("over.bin", Bytes(patchset::kVerbatimLimit + 1, 2));
    Put("big.pak", Bytes(3 * 1024 * 1024, 3));
    // A folder that takes a pack's name: its file can't be published.
    Put("packs/00001.gzip.gzip/inside.txt", "in the way");

    std::map<std::string, std::string> firstOutput;
    for (unsigned workers : {1u, 4u}) {
        const auto saveFolder = save() / std::to_string(workers);
        std::filesystem::create_directories(saveFolder);
        const generation::Outcome outcome = Run(workers, saveFolder);
        ASSERT_TRUE(outcome.manifest.ok()) << outcome.manifest.error();
        ASSERT_TRUE(outcome.packError.ok()) << outcome.packError.error();
        EXPECT_GE(outcome.packs, 2u);
        ASSERT_EQ(outcome.failed.size(), 1u);
        EXPECT_EQ(outcome.failed[0].Rel, "packs/00001.gzip.gzip/inside.txt");

        Result<patchset::PackIndex> index = patchset::PackIndex::Open(saveFolder / "client.db");
        ASSERT_TRUE(index) << index.error();
        EXPECT_EQ(index->packs().size(), outcome.packs);
        EXPECT_FALSE(index->Of("over.bin.gzip"));
        EXPECT_FALSE(index->Of("big.pak.gzip"));
        std::map<std::string, std::string> packBytes;
        for (const std::string& pack : index->packs()) {
            packBytes[pack] = ReadFile(saveFolder / platform::PathFromUtf8(pack));
        }
        // Each member unpacks to its file; the members follow the manifest's order.
        std::pair<std::uint32_t, std::uint64_t> previous{0, 0};
        std::uint64_t total = 0;
        for (const auto& [rel, content] : small) {
            const std::optional<patchset::PackMember> member = index->Of(rel);
            ASSERT_TRUE(member) << rel;
            const std::pair<std::uint32_t, std::uint64_t> place{member->pack, member->offset};
            EXPECT_TRUE(rel == small.begin()->first || place > previous) << rel;
            previous = place;
            total += member->length;
            const std::string& pack = packBytes[index->packs()[member->pack]];
            ASSERT_LE(member->offset + member->length, pack.size()) << rel;
            patchset::GzipReader reader;
            std::string unpacked;
            ASSERT_TRUE(reader
                            .Write(std::string_view(pack).substr(member->offset, member->length),
                                   [&](std::string_view bytes) {
                                       unpacked.append(bytes);
                                       return Status();
                                   })
                            .ok())
                << rel;
            ASSERT_TRUE(reader.Finish().ok()) << rel;
            EXPECT_EQ(patchset::HashText(unpacked), patchset::HashText(content)) << rel;
        }
        EXPECT_EQ(total, outcome.packBytes);
        // The same packs and manifest however many workers made them.
        for (const auto& [pack, bytes] : packBytes) {
            if (workers == 1) {
                firstOutput[pack] = bytes;
            } else {
                EXPECT_TRUE(bytes == firstOutput[pack]) << pack;
            }
        }
        const std::string manifest = ReadFile(saveFolder / "client.db");
        if (workers == 1) {
            firstOutput["client.db"] = manifest;
        } else {
            EXPECT_TRUE(manifest == firstOutput["client.db"]);
            EXPECT_EQ(packBytes.size() + 1, firstOutput.size());
        }
    }
}

TEST_F(GenerationTest, PageReportsOfEmptyAndMissingClientFolders) {
    using Report = PageCatcher::Report;
    std::filesystem::create_directories(save());
    {
        std::filesystem::create_directories(client());
        PageCatcher page;
        RunPage(page);
        // Status 1 opens a run and status 2 ends it. With nothing to publish these two forced
        // reports are the whole exchange, and the manifest is still written, without rows.
        EXPECT_THAT(page.Reports(), ElementsAre(Report{0, 0, 1, true}, Report{0, 0, 2, true}));
        const std::vector<std::string> lines = page.Lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Начало генерации патча " + Utf8(client()) + " " + Utf8(save()));
        EXPECT_EQ(lines[1], "Будем потоков: " + std::to_string(generation::DefaultWorkers()));
        EXPECT_THAT(lines[2], testing::StartsWith("Время выполнения: "));
        EXPECT_TRUE(ManifestRows(save()).empty());
    }
    {
        // A missing client folder gives the page the same two reports as an empty one. The trouble
        // shows in the log alone, as three lines between the thread count and the duration, which
        // makes six. The save folder still holds the manifest of the block above, so this run also
        // replaces a manifest.
        std::filesystem::remove_all(client());
        PageCatcher page;
        RunPage(page);
        EXPECT_THAT(page.Reports(), ElementsAre(Report{0, 0, 1, true}, Report{0, 0, 2, true}));
        const std::vector<std::string> lines = page.Lines();
        ASSERT_EQ(lines.size(), 6u);
        const std::string lstat = "lstat " + Utf8(client()) + ": ";
        EXPECT_THAT(lines[2], testing::StartsWith("Error accessing file " +
                                                  logging::Quote(Utf8(client())) + ": " + lstat));
        // The walk's line and the run's line.
        EXPECT_THAT(lines[3], testing::StartsWith(lstat));
        EXPECT_EQ(lines[4], lines[3]);
        EXPECT_TRUE(ManifestRows(save()).empty());
    }
}

TEST_F(GenerationTest, TheDataFolderAndSharesAreRefusedBeforeAnythingIsTouched) {
    testing_support::TempDataFolder data;
    const std::string home = Utf8(platform::DataFolderBase() / "patch");
    std::filesystem::create_directories(client());
    Put("a.txt", "a");
    struct Case {
        std::string client, save, error;
    };
    // The same forbidden folder gets a different message depending on which of the two fields it
    // was entered in.
    std::vector<Case> cases = {
        {Utf8(client()), home, "Эта папка не может быть папкой патча"},
        {home, Utf8(save()), "Эта папка не может быть папкой клиента"},
    };
    // These spellings name shares or device paths under Windows rules, so they are tried there
    // alone. They cover backslashes, forward slashes and the "\\?\" prefix, which is refused even
    // in front of a local drive.
    if (pagepaths::NativePathStyle() == pagepaths::PathStyle::windows) {
        cases.push_back(
            {R"(\\host\share\c1\)", Utf8(save()), "Эта папка не может быть папкой клиента"});
        cases.push_back(
            {Utf8(client()), "//host/share/patch/", "Эта папка не может быть папкой патча"});
        cases.push_back(
            {Utf8(client()), R"(\\?\C:\patch\)", "Эта папка не может быть папкой патча"});
    }
    for (const Case& row : cases) {
        PageCatcher page;
        generation::StartGeneration(row.client, row.save, page.reports());
        // One error and no report at all, not even the opening one with status 1, shows that the
        // refusal comes before the run begins.
        EXPECT_THAT(page.Errors(), ElementsAre(row.error)) << row.client << " " << row.save;
        EXPECT_THAT(page.Reports(), testing::IsEmpty()) << row.client << " " << row.save;
    }
    // Neither folder existed before the loop, so their absence now shows that no refused request
    // created one.
    EXPECT_FALSE(std::filesystem::exists(platform::DataFolderBase() / "patch"));
    EXPECT_FALSE(std::filesystem::exists(save()));
}

TEST_F(GenerationTest, FailedFilesAreLeftOutAndTheFinalReportSaysSo) {
    using Report = PageCatcher::Report;
    Put("good.txt", "published");
    // The ending ".gzip" marks compressed entries; such a client file can't be told apart.
    Put("textures/skin.gzip", "looks compressed");
    std::filesystem::create_directories(save());

    PageCatcher page;
    RunPage(page, 1);
    // `files` counts what was published and `totalFiles` what was found, so the run ends at 1 of 2
    // and still with status 2. Unforced reports are left out of the comparison.
    EXPECT_THAT(page.ForcedReports(), ElementsAre(Report{0, 2, 1, true}, Report{1, 2, 2, true}));
    // The operator hears of the failure before the final report.
    EXPECT_THAT(page.Timeline(),
                ElementsAre("report 1", "Не удалось опубликовать файлов: 1", "report 2"));
    ASSERT_EQ(ManifestRows(save()).size(), 1u);
    EXPECT_EQ(ManifestRows(save())[0].File, "good.txt");

    // Each failure is logged by its job and again by the run.
    const std::vector<std::string> lines = page.Lines();
    const auto skinLines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("skin.gzip") != std::string::npos;
    });
    EXPECT_EQ(skinLines, 2);
}

TEST_F(GenerationTest, LinksAreNeitherFollowedNorPublished) {
    Put("real/inside.txt", "the folder's own file");
    std::error_code folderLink, fileLink, dangling;
    std::filesystem::create_directory_symlink(client() / "real", client() / "folder-link",
                                              folderLink);
    std::filesystem::create_symlink(client() / "real" / "inside.txt", client() / "file-link.txt",
                                    fileLink);
    std::filesystem::create_symlink(client() / "nowhere.dat", client() / "dangling.dat", dangling);
    if (folderLink || fileLink || dangling) {
        GTEST_SKIP() << "links can't be made here";
    }
    std::filesystem::create_directories(save());

    PageCatcher page;
    RunPage(page, 1);
    using Report = PageCatcher::Report;
    EXPECT_THAT(page.ForcedReports(), ElementsAre(Report{0, 1, 1, true}, Report{1, 1, 2, true}));
    const std::vector<Client> rows = ManifestRows(save());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].File, "real/inside.txt");
    EXPECT_THAT(FilesBelow(save()),
                ElementsAre("client.db", "packs/00000.gzip.gzip", "real/inside.txt"));
    EXPECT_TRUE(page.Errors().empty());
}

TEST_F(GenerationTest, PathsLongerThanTheClassicLimitArePublished) {
    // Both the client file and its published copy lie past 260 characters.
    std::string rel;
    for (const char letter : {'a', 'b', 'c', 'd', 'e'}) {
        // Five folder names of 50 letters and a slash make 255 characters, while each single name
        // stays well below the usual limit of 255 for one. The scratch folder's own path carries
        // the whole past 260, which the assertion below confirms.
        rel += std::string(50, letter) + "/";
    }
    // 300000 bytes are over the verbatim limit, so both ways of publishing, copying and
    // compressing, are tried at this depth.
    const std::string small = "a small file far down", large = Bytes(300000, 7);
    Put(rel + "small.txt", small);
    Put(rel + "large.bin", large);
    ASSERT_GT(Utf8(client() / platform::PathFromUtf8(rel)).size(), 260u);
    std::filesystem::create_directories(save());

    const generation::Outcome outcome = Run(2, save());
    ASSERT_TRUE(outcome.manifest.ok()) << outcome.manifest.error();
    EXPECT_TRUE(outcome.failed.empty());
    const std::vector<Client> rows = ManifestRows(save());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].File, rel + "large.bin.gzip");
    EXPECT_EQ(rows[0].Hash, patchset::HashText(large));
    EXPECT_EQ(rows[1].File, rel + "small.txt");
    EXPECT_EQ(rows[1].Hash, patchset::HashText(small));
    EXPECT_EQ(ReadFile(save() / platform::PathFromUtf8(rel + "small.txt")), small);
    EXPECT_EQ(Unpacked(save() / platform::PathFromUtf8(rel + "large.bin.gzip"), scratch_), large);
}

TEST_F(GenerationTest, SecondRunReplacesTheManifestAndLeavesStaleFiles) {
    Put("a.txt", "first a");
    Put("gone.bin", Bytes(60000, 4));
    std::filesystem::create_directories(save());
    ASSERT_TRUE(Run(2, save()).manifest.ok());

    std::filesystem::remove(client() / "gone.bin");
    Put("a.txt", "second a");
    const generation::Outcome second = Run(2, save());
    ASSERT_TRUE(second.manifest.ok()) << second.manifest.error();

    const std::vector<Client> rows = ManifestRows(save());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].File, "a.txt");
    EXPECT_EQ(rows[0].Hash, patchset::HashText("second a"));
    EXPECT_EQ(ReadFile(save() / "a.txt"), "second a");
    // No temporary names are left behind; the published file of a removed client file stays.
    EXPECT_THAT(FilesBelow(save()),
                ElementsAre("a.txt", "client.db", "gone.bin.gzip", "packs/00000.gzip.gzip"));
}

TEST_F(GenerationTest, ManifestThatCannotBeWrittenIsAnErrorNotAnExit) {
    std::filesystem::create_directories(client());
    PageCatcher page;
    RunPage(page);  // the save folder does not exist
    // Status 1 is sent and status 2 is missing, so a page can't take the failed run for a finished
    // one. The short message goes to the page and the log names the file.
    EXPECT_THAT(page.Reports(), ElementsAre(PageCatcher::Report{0, 0, 1, true}));
    EXPECT_THAT(page.Errors(), ElementsAre("Не удалось записать список файлов патча client.db"));
    EXPECT_THAT(page.Lines().back(), HasSubstr("client.db"));

    // The state is idle again: the next run goes through.
    std::filesystem::create_directories(save());
    PageCatcher next;
    RunPage(next);
    EXPECT_EQ(next.Reports().back().status, 2);
}

TEST_F(GenerationTest, StopAndSecondStartDuringARun) {
    using Report = PageCatcher::Report;
    for (int i = 0; i < 5; ++i) {
        Put("file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    std::filesystem::create_directories(save());
    // This complete run leaves a manifest of five rows. The stopped run below will have published
    // a single file, so a manifest written from that would differ from these bytes.
    ASSERT_TRUE(Run(1, save()).manifest.ok());
    const std::string earlierManifest = ReadFile(save() / "client.db");
    std::filesystem::remove(save() / "file0.txt");

    PageCatcher page;
    // The hold has to be in place before the thread starts. With one worker, the run then stops
    // after its first file, at a known point.
    page.HoldFirstProgressReport();
    // The page run blocks its caller, so it gets its own thread. Until join() the checks are
    // EXPECTs: an ASSERT would leave the test early and destroy a joinable thread, which ends the
    // program.
    std::thread run([&] { RunPage(page, 1); });
    page.WaitUntilHeld();  // one file is published, its report held up

    PageCatcher second;
    RunPage(second);
    // A start during a run is turned down at once with a single log line, and it goes to the page
    // that asked, not to the one whose run is going.
    EXPECT_THAT(second.Lines(), ElementsAre("Уже идет создание патча"));
    EXPECT_TRUE(second.Reports().empty());
    // The stop must be requested before Release; otherwise the worker could take the next file
    // first. Without Release, join() would wait forever.
    generation::RequestStop(second.reports());
    EXPECT_EQ(second.Lines().back(), "Остановка генерации патча");
    page.Release();
    run.join();

    // No further file was handed out, no final report, the earlier manifest untouched.
    EXPECT_THAT(page.Reports(), ElementsAre(Report{0, 5, 1, true}, Report{1, 5, 1, false}));
    EXPECT_EQ(ReadFile(save() / "client.db"), earlierManifest);

    // A later start runs normally.
    PageCatcher later;
    RunPage(later);
    // The inner parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(later.ForcedReports().back(), (Report{5, 5, 2, true}));
    EXPECT_EQ(ManifestRows(save()).size(), 5u);
}

TEST(CreateInfo, WireFormat) {
    CreateInfo info;
    info.Files = 3;
    info.TotalFiles = 10;
    info.Status = 1;
    EXPECT_EQ(*json::Encode(info),
              R"({"command":"createProcessInfo","files":3,"totalFiles":10,"status":1})");
    // Zeros are written out too, so the page finds the three numbers in each message.
    EXPECT_EQ(*json::Encode(CreateInfo{}),
              R"({"command":"createProcessInfo","files":0,"totalFiles":0,"status":0})");

    generation::GenerationRequest request;
    // The unknown member "other" is passed over without an error. Each doubled backslash in the
    // JSON text is read as one.
    ASSERT_TRUE(
        json::Read(R"({"command":"startGenerationArchive","clientDirectory":"C:\\Games\\c1\\",)"
                   R"("SaveArchiveDirectory":"D:\\patch\\","other":1})",
                   request)
            .ok());
    EXPECT_EQ(request.ClientDirectory, "C:\\Games\\c1\\");
    EXPECT_EQ(request.SaveArchiveDirectory, "D:\\patch\\");
}

TEST(DurationText, LikeTheLogWritesIt) {
    using namespace std::chrono;
    // Below one second a single unit is used, with a decimal fraction where needed. From one
    // second on the text is made of hours, minutes and seconds: 125250 ms are 2 minutes and 5.25
    // seconds, "2m5.25s". Trailing zeros of a fraction are dropped, lower units stay even at zero
    // ("2m0s"), and hours don't turn into days ("26h3m0s").
    struct Case {
        nanoseconds duration;
        std::string text;
    } cases[] = {
        {nanoseconds(0), "0s"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1500), "1.5µs"},
        {microseconds(12345), "12.345ms"},
        {milliseconds(1000), "1s"},
        {milliseconds(5250), "5.25s"},
        {milliseconds(125250), "2m5.25s"},
        {minutes(2), "2m0s"},
        {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
        {hours(26) + minutes(3), "26h3m0s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(generation::DurationText(c.duration), c.text) << c.duration.count();
    }
}

TEST_F(GenerationTest, VerifyListsWhatAnUpdateWouldFetch) {
    Put("same.txt", "unchanged");
    Put("changed.bin", Bytes(70000, 5));
    Put("sub/removed.txt", "will be removed");
    std::filesystem::create_directories(save());
    ASSERT_TRUE(Run(2, save()).manifest.ok());

    // Right after a run the client folder matches its manifest, which gives the baseline: three
    // rows and no difference. Compressed entries are included, so they are matched with the
    // uncompressed client file.
    Result<generation::Check> inLine = generation::Verify(client(), save() / "client.db");
    ASSERT_TRUE(inLine.ok()) << inLine.error();
    EXPECT_EQ(inLine->rows, 3);
    EXPECT_TRUE(inLine->differences.empty());

    Put("changed.bin", "different now");
    std::filesystem::remove(client() / "sub" / "removed.txt");
    std::vector<Client> rows = ManifestRows(save());
    // Unsafe rows, skipped as an update skips them.
    for (const std::string unsafe : {"../outside.txt", "/same.txt", "aux.txt", "Same.TXT"}) {
        // They cover a path that leaves the folder, an absolute one, a device name reserved on
        // Windows, and a name that differs from an existing row by case alone.
        rows.push_back(Client{unsafe, 1, "none"});
    }
    rows.push_back(Client{"never/there.txt", 1, "none"});  // "none" matches a missing file
    // Replaces the manifest of the run with the extended list, so the next check sees the added
    // rows together with the genuine ones.
    ASSERT_TRUE(generation::WriteManifest(save(), rows).ok());

    Result<generation::Check> check = generation::Verify(client(), save() / "client.db", 2);
    ASSERT_TRUE(check.ok()) << check.error();
    std::map<std::string, generation::Reason> found;
    for (const generation::Difference& difference : check->differences) {
        // Keyed by name, so the order in which the two workers find differences doesn't matter.
        // The key is the published name, "changed.bin.gzip", although the client's file is
        // "changed.bin".
        found[difference.File] = difference.why;
    }
    EXPECT_EQ(found, (std::map<std::string, generation::Reason>{
                         {"changed.bin.gzip", generation::Reason::different},
                         {"sub/removed.txt", generation::Reason::missing}}));
    // "Same.TXT" and "same.txt" would be one file on Windows: neither is safe.
    EXPECT_THAT(check->unsafe, testing::UnorderedElementsAre("../outside.txt", "/same.txt",
                                                             "aux.txt", "Same.TXT", "same.txt"));
}

}  // namespace
