// The publisher's tool: build and verify on a small tree, exit statuses,
// output, a manifest fetched over HTTP, and usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>

#include "generation/generation.h"
#include "platform/paths.h"
#include "support/http_server.h"
#include "support/signing.h"
#include "support/temp_folder.h"
#include "tools/patchset/tool.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::TempFolder;
using testing_support::WriteFile;

struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun Tool(const std::vector<std::string>& arguments) {
    ToolRun run{};
    std::mutex lock;
    patchset_tool::RedirectOutput([&](patchset_tool::Stream stream, std::string_view text) {
        std::lock_guard hold(lock);
        (stream == patchset_tool::Stream::output ? run.out : run.err) += text;
    });
    std::vector<std::string> rest(arguments);
    const std::string command = rest.front();
    rest.erase(rest.begin());
    run.status = command == "build"     ? patchset_tool::RunBuild(rest)
                 : command == "mirrors" ? patchset_tool::RunMirrors(rest)
                                        : patchset_tool::RunVerify(rest);
    patchset_tool::RedirectOutput({});
    return run;
}

class PatchsetTool : public testing::Test {
  protected:
    std::string client() const { return platform::Utf8(scratch_.path() / "client"); }
    std::string save() const { return platform::Utf8(scratch_.path() / "patch"); }
    TempFolder scratch_;
};

TEST_F(PatchsetTool, BuildThenVerifyLocallyAndOverHttp) {
    WriteFile(scratch_.path() / "client" / "a.txt", "alpha");
    WriteFile(scratch_.path() / "client" / "data" / "b.bin", std::string(60000, 'b'));
    WriteFile(scratch_.path() / "client" / "c.gzip", "reserved ending");

    ToolRun build = Tool({"build", "--jobs", "2", client(), save()});
    EXPECT_EQ(build.status, 1) << build.err;
    EXPECT_THAT(build.out, HasSubstr("published 2 of 3 files"));
    EXPECT_THAT(build.err, HasSubstr("failed: c.gzip: "));

    std::filesystem::remove(scratch_.path() / "client" / "c.gzip");
    build = Tool({"build", client(), save()});
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_THAT(build.out, HasSubstr("published 2 of 2 files"));
    EXPECT_EQ(build.err, "");

    const std::string manifest = save() + "/client.db";
    ToolRun verify = Tool({"verify", client(), manifest});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("in line: all 2 files match"));

    testing_support::HttpServer server(scratch_.path() / "patch");
    verify = Tool({"verify", client(), server.url("/client.db")});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(server.RequestCount("/client.db"), 1u);

    WriteFile(scratch_.path() / "client" / "a.txt", "changed");
    std::filesystem::remove(scratch_.path() / "client" / "data" / "b.bin");
    verify = Tool({"verify", client(), server.url("/client.db")});
    EXPECT_EQ(verify.status, 1);
    EXPECT_THAT(verify.out, HasSubstr("different  a.txt\n"));
    EXPECT_THAT(verify.out, HasSubstr("missing    data/b.bin.gzip\n"));
    EXPECT_THAT(verify.out, HasSubstr("2 of 2 files would be fetched"));

    // Nothing was changed by verifying.
    EXPECT_EQ(testing_support::ReadFile(scratch_.path() / "client" / "a.txt"), "changed");
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "client" / "data" / "b.bin"));

    server.Route("/gone.db", [](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse::Text(404, "not here");
    });
    verify = Tool({"verify", client(), server.url("/gone.db")});
    EXPECT_EQ(verify.status, 2);
    EXPECT_THAT(verify.err, HasSubstr("status 404"));
}

TEST_F(PatchsetTool, MirrorsAreListedThenEveryHostIsChecked) {
    WriteFile(scratch_.path() / "client" / "a.txt", "alpha");
    WriteFile(scratch_.path() / "client" / "data" / "b.bin", std::string(60000, 'b'));
    const std::filesystem::path manifest = scratch_.path() / "patch" / "client.db";

    ToolRun build = Tool({"build", "--mirror", "https://m1.test/patch=3", "--mirror",
                          "http://m2.test/p/", client(), save()});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(
        *patchset::ReadMirrors(manifest),
        (std::vector<patchset::Mirror>{{"https://m1.test/patch", 3}, {"http://m2.test/p/", 1}}));

    // Copies of the published files: one whole, one with a file changed.
    const std::filesystem::path good = scratch_.path() / "good";
    const std::filesystem::path stale = scratch_.path() / "stale";
    for (const auto& copy : {good, stale}) {
        std::filesystem::copy(scratch_.path() / "patch", copy,
                              std::filesystem::copy_options::recursive);
    }
    WriteFile(stale / "a.txt", "older");
    testing_support::HttpServer storage(scratch_.path() / "patch");
    testing_support::HttpServer goodMirror(good);
    testing_support::HttpServer staleMirror(stale);
    std::string dead;
    {
        testing_support::HttpServer gone;
        dead = gone.url("/");
    }
    const ToolRun listed = Tool({"mirrors", platform::Utf8(manifest), goodMirror.url("/") + "=2",
                                 staleMirror.url("/"), dead});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("mirrors: 3 in "));
    // The copies' manifests are the storage's, as a publisher uploads it.
    for (const auto& copy : {good, stale}) {
        std::filesystem::remove(copy / "client.db");
        std::filesystem::copy_file(manifest, copy / "client.db");
    }

    const ToolRun verify = Tool({"verify", "--jobs", "2", storage.url("/client.db")});
    EXPECT_EQ(verify.status, 1) << verify.err;
    const std::string first = "host       " + storage.url("/") +
                              " (storage): reachable, 0 of 2 files differ from the manifest, "
                              "first byte in ";
    ASSERT_THAT(verify.out, testing::StartsWith(first));
    const std::string time = verify.out.substr(first.size(), verify.out.find('\n') - first.size());
    EXPECT_TRUE(time.size() > 3 && time.ends_with(" ms") &&
                time.find_first_not_of("0123456789") == time.size() - 3)
        << time;
    EXPECT_THAT(verify.out, HasSubstr(goodMirror.url("/") + ": reachable, 0 of 2 files differ"));
    EXPECT_THAT(verify.out, HasSubstr(staleMirror.url("/") + ": reachable, 1 of 2 files differ"));
    EXPECT_THAT(verify.out, HasSubstr(dead + ": unreachable ("));
    EXPECT_EQ(std::count(verify.out.begin(), verify.out.end(), '\n'), 4) << verify.out;
    EXPECT_EQ(goodMirror.RequestCount("/data/b.bin.gzip"), 1u);

    // With the mirrors gone, every host serves every file.
    ASSERT_EQ(Tool({"mirrors", platform::Utf8(manifest)}).status, 0);
    EXPECT_TRUE(patchset::ReadMirrors(manifest)->empty());
    EXPECT_EQ(Tool({"verify", storage.url("/client.db")}).status, 0);
}

// Letters of a 16-letter alphabet from a seeded generator: compressible, and no
// region like another.
std::string Letters(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = static_cast<char>('a' + (seed & 15));
    }
    return bytes;
}

// The numbers of the first match of `pattern` in `text` (its groups), or none.
std::vector<std::uint64_t> Numbers(const std::string& text, const std::string& pattern) {
    std::smatch match;
    std::vector<std::uint64_t> numbers;
    if (std::regex_search(text, match, std::regex(pattern))) {
        for (std::size_t i = 1; i < match.size(); ++i) {
            numbers.push_back(std::stoull(match[i].str()));
        }
    }
    return numbers;
}

TEST_F(PatchsetTool, VerifyCountsTheRequestsOfPackedFiles) {
    const std::filesystem::path folder = scratch_.path() / "client";
    const auto small = [&](int number) {
        return folder / std::filesystem::path(std::to_string(number)).concat(".txt");
    };
    for (int i = 100; i < 120; ++i) {
        WriteFile(small(i), Letters(3000, i));
    }
    WriteFile(folder / "mid.bin", Letters(60000, 99));
    ASSERT_EQ(Tool({"build", client(), save()}).status, 0);

    // Three neighbours, one apart from them, and a compressed entry.
    for (int i : {103, 104, 105, 110}) {
        std::filesystem::remove(small(i));
    }
    WriteFile(folder / "mid.bin", "changed");
    const ToolRun verify = Tool({"verify", client(), save() + "/client.db"});
    EXPECT_EQ(verify.status, 1) << verify.err;
    EXPECT_EQ(Numbers(verify.out, R"(to fetch: .* in (\d+) requests \(\d+ bytes; (\d+) requests)"),
              (std::vector<std::uint64_t>{3, 5}))
        << verify.out;
}

TEST_F(PatchsetTool, VerifyTellsWhatDeltaUpdatesWouldFetch) {
    // A version pair: the new one has 8 KiB of a 3 MiB file rewritten and a
    // medium file (compressed, but below the size of a piece) changed.
    const std::filesystem::path old = scratch_.path() / "old";
    const std::string big = Letters(3 << 20, 651);
    WriteFile(old / "big.pak", big);
    WriteFile(old / "mid.bin", std::string(60000, 'm'));
    WriteFile(old / "same.txt", "same");
    std::string edited = big;
    edited.replace(1500000, 8192, Letters(8192, 7));
    WriteFile(scratch_.path() / "client" / "big.pak", edited);
    WriteFile(scratch_.path() / "client" / "mid.bin", std::string(60000, 'n'));
    WriteFile(scratch_.path() / "client" / "same.txt", "same");
    ASSERT_EQ(Tool({"build", client(), save()}).status, 0);

    const std::string oldFolder = platform::Utf8(old);
    const ToolRun local = Tool({"verify", oldFolder, save() + "/client.db"});
    EXPECT_EQ(local.status, 1) << local.err;
    EXPECT_THAT(local.out, HasSubstr("2 of 3 files would be fetched\n"));
    const std::uint64_t bigWhole =
        std::filesystem::file_size(scratch_.path() / "patch" / "big.pak.gzip");
    const std::uint64_t midWhole =
        std::filesystem::file_size(scratch_.path() / "patch" / "mid.bin.gzip");
    const std::vector<std::uint64_t> bigFigures =
        Numbers(local.out,
                R"(delta      big\.pak\.gzip: .* \((\d+) of (\d+) bytes, .*\) in (\d+) ranges?\n)");
    ASSERT_EQ(bigFigures.size(), 3u) << local.out;
    EXPECT_EQ(bigFigures[1], bigWhole);
    EXPECT_GT(bigFigures[0], 0u);
    EXPECT_LT(bigFigures[0], bigWhole / 4) << "only the pieces around the edit";
    EXPECT_GE(bigFigures[2], 1u);
    EXPECT_THAT(local.out, Not(HasSubstr("delta      mid.bin.gzip")));
    EXPECT_EQ(Numbers(local.out, R"(to fetch: .*\((\d+) and (\d+) bytes)"),
              (std::vector<std::uint64_t>{bigWhole + midWhole, bigFigures[0] + midWhole}))
        << local.out;

    // Over HTTP the sizes of the files without pieces come from the server.
    testing_support::HttpServer server(scratch_.path() / "patch");
    const ToolRun served = Tool({"verify", oldFolder, server.url("/client.db")});
    EXPECT_EQ(served.status, 1) << served.err;
    EXPECT_EQ(served.out, local.out);

    // An old copy that can't be read is fetched whole.
    std::filesystem::remove(old / "big.pak");
    std::filesystem::create_directories(old / "big.pak");
    const ToolRun unreadable = Tool({"verify", oldFolder, save() + "/client.db"});
    EXPECT_THAT(unreadable.out, HasSubstr("delta      big.pak.gzip: the local copy can't be read"));
    EXPECT_EQ(Numbers(unreadable.out, R"(to fetch: .*\((\d+) and (\d+) bytes)"),
              (std::vector<std::uint64_t>{bigWhole + midWhole, bigWhole + midWhole}));
}

TEST_F(PatchsetTool, VerifyWithAKeyChecksTheSignatureAsTheLauncherDoes) {
    // The fixture patch set that minisign signed when the tests were built.
    const auto fixture = [](std::string_view name) {
        return testing_support::SigningFixture("patchset/" + std::string(name));
    };
    const std::string client = platform::Utf8(fixture("client"));
    const std::filesystem::path site = scratch_.path() / "site";
    const auto serve = [&](std::string_view manifest, std::optional<std::string_view> signature) {
        std::filesystem::create_directories(site);
        std::filesystem::copy_file(fixture(manifest), site / "client.db",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(site / "client.db.minisig");
        if (signature) {
            std::filesystem::copy_file(fixture(*signature), site / "client.db.minisig");
        }
    };
    const std::string key = platform::Utf8(testing_support::SigningFixture("patchset.pub"));
    const std::string manifest = platform::Utf8(site / "client.db");
    testing_support::HttpServer server(site);

    serve("site/client.db", "valid.minisig");
    for (const std::string& where : {manifest, server.url("/client.db")}) {
        const ToolRun run = Tool({"verify", "--key", key, client, where});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr(", sequence=200\n"));
        EXPECT_THAT(run.out, HasSubstr("in line: all 2 files match"));
    }
    EXPECT_EQ(server.RequestCount("/client.db.minisig"), 1u);
    // Every pair of the comment, in its order.
    for (const auto& [signature, pairs] :
         {std::pair{"set-100.minisig", ", set=kelvarn-main, sequence=100\n"},
          std::pair{"expires-later.minisig", ", sequence=300, expires=4102444800\n"}}) {
        serve("site/client.db", signature);
        const ToolRun run = Tool({"verify", "--key", key, client, manifest});
        EXPECT_EQ(run.status, 0) << signature << ": " << run.err;
        EXPECT_THAT(run.out, HasSubstr(pairs)) << signature;
    }

    struct Case {
        std::string name, manifest;
        std::optional<std::string> signature;
        std::string key, errorPart;
    };
    const std::string other = platform::Utf8(testing_support::SigningFixture("other.pub"));
    const std::vector<Case> cases = {
        {"no signature", "site/client.db", std::nullopt, key, "client.db.minisig"},
        {"another key's signature", "site/client.db", "other-key.minisig", key, "not trust"},
        {"checked with another key", "site/client.db", "valid.minisig", other, "not trust"},
        {"a comment that is no sequence", "site/client.db", "wrong-comment.minisig", key,
         "\"version\""},
        {"expired", "site/client.db", "expired.minisig", key, "expired at 1 "},
        {"a malformed expiry", "site/client.db", "expires-malformed.minisig", key, "\"soon\""},
        {"another manifest", "bad-digest.db", "valid.minisig", key, "does not verify"},
        {"no SHA-256 table", "no-digests.db", "no-digests.minisig", key, "file_sha256"},
        {"a key file that is no key", "site/client.db", "valid.minisig",
         platform::Utf8(fixture("client/readme.txt")), "readme.txt"},
    };
    for (const Case& c : cases) {
        serve(c.manifest, c.signature);
        const ToolRun run = Tool({"verify", "--key", c.key, client, manifest});
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_THAT(run.err, HasSubstr("does not hold")) << c.name;
        EXPECT_THAT(run.err, HasSubstr(c.errorPart)) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
    // Without a key the same manifest is only compared.
    EXPECT_EQ(Tool({"verify", client, manifest}).status, 0);
}

TEST_F(PatchsetTool, BadUsageIsOneClearLine) {
    std::filesystem::create_directories(scratch_.path() / "client");
    WriteFile(scratch_.path() / "not-a-db", "plain text");
    struct Case {
        std::vector<std::string> arguments;
        std::string errorPart;
    } cases[] = {
        {{"build", client()}, "expected CLIENT_DIR and SAVE_DIR"},
        {{"build", client(), save(), "--frob"}, "unknown option --frob"},
        {{"build", "--jobs", "0", client(), save()}, "--jobs takes a number"},
        {{"build", save() + "-missing", save()}, "is not a folder"},
        {{"build", client(), client() + "/out"}, "lies inside CLIENT_DIR"},
        {{"verify", client()}, "expected CLIENT_DIR and MANIFEST"},
        {{"verify", client(), save(), "--key"}, "--key takes the path"},
        {{"build", "--key", "k.pub", client(), save()}, "unknown option --key"},
        {{"verify", client(), platform::Utf8(scratch_.path() / "not-a-db")},
         "cannot read the manifest"},
        {{"verify", client(), "http://user:secret@127.0.0.1:1/client.db"},
         "cannot fetch http://***@127.0.0.1:1"},
        {{"verify", save()}, "expected CLIENT_DIR and MANIFEST, or ADDRESS"},
        {{"build", "--mirror", "ftp://m.test/", client(), save()}, "not an http:// or https://"},
        {{"build", "--mirror", "https://m.test/=0", client(), save()}, "the weight after"},
        {{"build", "--mirror", "https://m.test/?a", client(), save()}, "a query or fragment"},
        {{"build", "--mirror", "https:///x", client(), save()}, "no host"},
        {{"mirrors"}, "expected MANIFEST"},
        {{"mirrors", platform::Utf8(scratch_.path() / "not-a-db"), "https://m.test/"},
         "is no manifest"},
        {{"mirrors", save() + "/client.db", "https://m.test/=1001"}, "from 1 to 1000"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.arguments);
        EXPECT_EQ(run.status, 2) << c.errorPart;
        EXPECT_THAT(run.err, HasSubstr(c.errorPart));
        EXPECT_THAT(run.err, Not(HasSubstr("secret")));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "client" / "out"));
}

TEST_F(PatchsetTool, HelpForEachCommand) {
    for (const char* command : {"build", "verify", "mirrors"}) {
        const ToolRun run = Tool({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr(std::string("Usage: patchset ") + command));
        EXPECT_THAT(run.out, HasSubstr("Exit status"));
    }
}

}  // namespace
