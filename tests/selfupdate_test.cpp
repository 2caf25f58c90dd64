// The self-update against a real local gateway: every outcome of a check as
// the log and the pages see it, the downloaded and installed files, the check
// lock, the periodic schedule, and a real install that restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "datafolder/datafolder.h"
#include "log/log.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "selfupdate/check.h"
#include "selfupdate/selfupdate.h"
#include "sockets/registry.h"
#include "support/broadcasts.h"
#include "support/http_server.h"
#include "support/selfupdate_child.h"
#include "support/selfupdate_log.h"
#include "support/signing.h"
#include "support/temp_folder.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::HttpResponse;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::string_view kReleasePath = "/api/v1/launcher/release";

// The message as a page receives it. The text goes in without escaping, so it must hold no quotes,
// backslashes or line breaks.
std::string Event(std::string_view text) {
    return R"({"command":"event","message":")" + std::string(text) + "\"}";
}

// The digest in the form the check expects from the gateway, lowercase hex. The "digest in
// capitals" case shows that the comparison is by exact text.
std::string Sha256(std::string_view content) {
    platform::Digest digest(platform::DigestKind::sha256);
    digest.Update(content);
    return digest.FinishHex();
}

std::string Upper(std::string text) {
    // The parameter is an unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Pages get this one sentence whatever is wrong with the signature; the exact reason goes to the
// log, where the tests look for it.
constexpr std::string_view kSignatureRefused =
    "Подпись нового лаунчера не прошла проверку, обновление остановлено";

// A release answer; `signature` is the text of a signature file, or nothing
// for an answer without one. By default the fixture signature of the payload
// as the next version.
std::string ReleaseJson(
    std::int64_t version, std::string_view sha256, std::string_view url,
    std::optional<std::string> signature = testing_support::SigningFixtureText("valid.minisig")) {
    // The digest and the address go in as they are, so callers pass text that needs no escaping,
    // or marks such as "{file}" that are replaced later.
    std::string json = R"({"version":)" + std::to_string(version) + R"(,"sha256":")" +
                       std::string(sha256) + R"(","url":")" + std::string(url) + "\"";
    // No value leaves the key out, while an empty string sends it with empty text; the tests need
    // both. The signature file has several lines, so it has to be encoded as a JSON string.
    if (signature) {
        json += R"(,"signature":)" + *json::Encode(*signature);
    }
    return json + "}";
}

// Trusts the tests' release key, and no run is ever under way.
selfupdate::Trust TestTrust() {
    Result<signature::KeySet> keys =
        signature::ParsePublicKeys(testing_support::SigningKeyLine("release"));
    EXPECT_TRUE(keys) << keys.error();
    // EXPECT_TRUE reports a bad key but doesn't leave the function, so an empty key set stands in
    // for the value that can't be read then.
    return selfupdate::Trust{keys ? *keys : signature::KeySet{}, nullptr};
}

// Goes through checkWith so the test can supply its key and hooks. The plain selfupdate::check has
// no release key in this build and stops before it asks the gateway.
void Check(selfupdate::Announce announce, const selfupdate::Trust& trust = TestTrust()) {
    selfupdate::checkWith(announce, trust);
}

// Files of the data folder whose name starts with `prefix`.
std::vector<std::string> FilesStartingWith(const std::filesystem::path& folder,
                                           std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a folder that can't be opened gives an empty list instead of an
    // exception. The names are sorted because the order of a directory listing is not defined.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = platform::Utf8(entry.path().filename());
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The shared ground of the tests: a scratch data folder, the captured log and page messages, and a
// local gateway. A typical test publishes a release, runs Check, and compares what was logged,
// told, requested and left on disk.
class SelfUpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fresh data folder, its own log file and the default settings.
        config::LoadConfig();
    }

    // Not part of SetUp, because some tests need a launcher that has no gateway yet or takes it
    // from the settings file.
    void UseGateway() { config::RememberGateway(gateway_.url("/")); }

    void Publish(int status, std::string body) {
        // The handler keeps copies of its arguments, as it runs after this call has returned.
        // Publishing again replaces the earlier answer, which lets the tables below go through
        // their rows on one server.
        gateway_.Route(std::string(kReleasePath),
                       [status, body](const auto&) { return HttpResponse::Text(status, body); });
    }

    // Serves `content` as the release file and publishes it as `version`.
    std::string PublishFile(std::int64_t version, const std::string& content,
                            std::string_view sha256,
                            std::optional<std::string> signature =
                                testing_support::SigningFixtureText("valid.minisig")) {
        // The digest and the signature are separate arguments and are not computed from the
        // content, so a test can make any of them disagree with the file.
        gateway_.Route("/files/launcher",
                       [content](const auto&) { return HttpResponse::Text(200, content); });
        Publish(200, ReleaseJson(version, sha256, gateway_.url("/files/launcher"), signature));
        return content;
    }

    std::string Log() { return log_.Text(); }
    std::vector<std::string> PageMessages() { return page_.Messages(); }
    std::filesystem::path DataFolder() { return data_.dataFolder(); }
    std::string LauncherName() { return "Launcher" + std::string(platform::ExecutableSuffix()); }

    // Declared first, so the data folder is there before the log capture, the gateway and the page
    // capture are built, and goes after them.
    testing_support::TempDataFolder data_;
    testing_support::LogCapture log_;
    testing_support::HttpServer gateway_;
    testing_support::CapturedBroadcasts page_;
};

// One row of the outcomes that end a check without installing anything.
struct CheckCase {
    std::string name;
    int status;
    std::string body;  // the gateway's release record; "{file}" is the file's address
    selfupdate::Announce announce;
    // The exact messages for the pages, in order; an empty list means that the pages must hear
    // nothing.
    std::vector<std::string> events;
    std::string logged;  // a text the log must hold
    bool downloads;      // whether the release file was asked for
};

TEST_F(SelfUpdateTest, ChecksThatInstallNothingTellAndLogTheirOutcome) {
    using selfupdate::Announce;
    const std::string file = ReadFile(testing_support::SigningFixture("payload"));
    const std::string digest = Sha256(file);
    const std::string own = selfupdate::Version();
    // The fixture signature of the payload names this version, one above the running build.
    const std::int64_t next = selfupdate::localVersion() + 1;
    const std::string downloading = "Скачиваю лаунчер версии " + std::to_string(next);
    const std::string upToDate = "Лаунчер актуален, версия " + own;
    const std::string unpublished = "Программа лаунчера ещё не опубликована";
    const std::string noLink = "На шлюзе нет ссылки на новый лаунчер";
    // The rows follow the order of the decisions. Version 0 or below counts as unpublished; an
    // equal version is told to pages only when announced, but logged either way; a newer one still
    // needs an address and a digest. A bad status or unreadable answer is only logged. The last
    // three rows reach the download.
    const std::vector<CheckCase> cases = {
        {"404 periodic", 404, "", Announce::off, {Event(unpublished)}, unpublished, false},
        {"404 announced", 404, "", Announce::on, {Event(unpublished)}, unpublished, false},
        {"version 0",
         200,
         ReleaseJson(0, digest, "{file}"),
         Announce::on,
         {Event(unpublished)},
         unpublished,
         false},
        {"negative version",
         200,
         ReleaseJson(-3, digest, "{file}"),
         Announce::off,
         {Event(unpublished)},
         unpublished,
         false},
        {"equal announced",
         200,
         ReleaseJson(next - 1, digest, "{file}"),
         Announce::on,
         {Event(upToDate)},
         upToDate,
         false},
        {"equal periodic",
         200,
         ReleaseJson(next - 1, digest, "{file}"),
         Announce::off,
         {},
         upToDate,
         false},
        {"lower",
         200,
         ReleaseJson(next - 2, digest, "{file}"),
         Announce::on,
         {Event(upToDate)},
         upToDate,
         false},
        {"empty url",
         200,
         ReleaseJson(next, digest, ""),
         Announce::on,
         {Event(noLink)},
         noLink,
         false},
        {"empty sha256",
         200,
         ReleaseJson(next, "", "{file}"),
         Announce::on,
         {Event(noLink)},
         noLink,
         false},
        {"status 500", 500, "", Announce::on, {}, "Проверка лаунчера: статус 500", false},
        {"version as text",
         200,
         R"({"version":"9","sha256":"x","url":"y"})",
         Announce::on,
         {},
         "Проверка лаунчера: ",
         false},
        {"not json", 200, "<html>", Announce::on, {}, "Проверка лаунчера: ", false},
        {"download 404",
         200,
         ReleaseJson(next, digest, "{missing}"),
         Announce::on,
         {Event(downloading), Event("Не удалось скачать новый лаунчер")},
         "статус 404",
         true},
        {"digest in capitals",
         200,
         ReleaseJson(next, Upper(digest), "{file}"),
         Announce::on,
         {Event(downloading), Event("Хеш нового лаунчера не совпал, обновление остановлено")},
         "Хеш нового лаунчера не совпал",
         true},
        {"wrong digest",
         200,
         ReleaseJson(next, Sha256("other"), "{file}"),
         Announce::off,
         {Event(downloading), Event("Хеш нового лаунчера не совпал, обновление остановлено")},
         "Хеш нового лаунчера не совпал",
         true},
    };
    UseGateway();
    gateway_.Route("/files/launcher",
                   [file](const auto&) { return HttpResponse::Text(200, file); });
    gateway_.Route("/files/missing", [](const auto&) { return HttpResponse::Text(404, "gone"); });
    // Page messages pile up over the whole test, so each row compares only those after this
    // position. The log and the request counts are handled the same way.
    std::size_t seen = 0;
    for (const CheckCase& row : cases) {
        std::string body = row.body;
        for (const auto& [mark, path] :
             {std::pair{"{file}", "/files/launcher"}, std::pair{"{missing}", "/files/missing"}}) {
            // The rows hold marks because they are plain data; the gateway's real address is put
            // in here, just before the answer is published.
            if (const auto at = body.find(mark); at != std::string::npos) {
                body.replace(at, std::string_view(mark).size(), gateway_.url(path));
            }
        }
        Publish(row.status, body);
        // Both addresses are counted together, so a request for either one shows up in a row that
        // expects no download.
        const std::size_t downloadsBefore =
            gateway_.RequestCount("/files/launcher") + gateway_.RequestCount("/files/missing");
        const std::size_t logBefore = Log().size();

        Check(row.announce);

        const std::vector<std::string> all = PageMessages();
        EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), row.events) << row.name;
        seen = all.size();
        EXPECT_THAT(Log().substr(logBefore), HasSubstr(row.logged)) << row.name;
        const std::size_t downloads = gateway_.RequestCount("/files/launcher") +
                                      gateway_.RequestCount("/files/missing") - downloadsBefore;
        // Exactly one request when a download is expected, so a failed download is not tried again
        // within the same check.
        EXPECT_EQ(downloads, row.downloads ? 1u : 0u) << row.name;
        // Rows that fail after the download must also have removed the temporary Launcher_ file,
        // not just left the launcher uninstalled.
        EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher"), IsEmpty()) << row.name;
    }
}

// Releases whose signature doesn't hold install nothing. What can be told
// without the file (signer, trusted comment, version) stops the check before
// the download. A valid signature installs: see the install tests below.
TEST_F(SelfUpdateTest, AReleaseWhoseSignatureFailsIsNeverInstalled) {
    struct Case {
        std::string name;
        std::optional<std::string> signature;  // the text of the signature file
        std::int64_t version;                  // in the gateway's answer
        std::string served;                    // the release file's bytes
        std::string why;                       // what the log says
        bool downloads;
    };
    using testing_support::SigningFixtureText;
    const std::int64_t next = selfupdate::localVersion() + 1;
    const std::string payload = ReadFile(testing_support::SigningFixture("payload"));
    std::string otherComment = SigningFixtureText("valid.minisig");
    // Changes one letter of the signed comment and keeps its length, so the rest of the signature
    // file stays as it was and the signature over the comment has to catch the edit.
    otherComment.replace(otherComment.find("version="), 8, "versiom=");
    // The changed-bytes row is the only one that downloads: signer, comment and version are right
    // there, so the fault shows only in the file. The row with next + 1 reuses a genuine signature
    // under a higher number; the version inside the signed comment is what stops it.
    const std::vector<Case> cases = {
        {"unsigned", std::nullopt, next, payload, "the gateway sent no signature", false},
        {"empty signature", "", next, payload, "the gateway sent no signature", false},
        {"not a signature", "untrusted comment: x\nRWQ\n", next, payload, "signature: ", false},
        {"another key", SigningFixtureText("other-key.minisig"), next, payload,
         "which this build does not trust", false},
        {"wrong trusted comment", SigningFixtureText("wrong-comment.minisig"), next, payload,
         "the trusted comment holds \"version\", which is no name=value pair", false},
        {"trusted comment edited", otherComment, next, payload,
         "the trusted comment's signature does not verify", false},
        {"signed for another version", SigningFixtureText("next-version.minisig"), next, payload,
         "not \"version=" + std::to_string(next) + "\"", false},
        {"an old signature under a new number", SigningFixtureText("valid.minisig"), next + 1,
         payload, "not \"version=" + std::to_string(next + 1) + "\"", false},
        {"bytes changed after signing", SigningFixtureText("valid.minisig"), next, payload + "!",
         "the file's signature does not verify", true},
        {"legacy form", SigningFixtureText("legacy.minisig"), next, payload, "the legacy form",
         false},
        {"a patch set's pair in a release's comment", SigningFixtureText("patch-set-pair.minisig"),
         next, payload, "\"expires\", which is not known here", false},
    };
    UseGateway();
    std::size_t seen = 0;
    for (const Case& row : cases) {
        // The digest is taken from the bytes really served, so it always matches. The refusal in
        // the changed-bytes row therefore comes from the signature and not from the digest check.
        PublishFile(row.version, row.served, Sha256(row.served), row.signature);
        const std::size_t downloadsBefore = gateway_.RequestCount("/files/launcher");
        const std::size_t logBefore = Log().size();

        Check(selfupdate::Announce::on);

        const std::vector<std::string> all = PageMessages();
        std::vector<std::string> events;
        // The download is announced just before it starts, so a release refused on its signature
        // data alone tells pages only the refusal.
        if (row.downloads) {
            events.push_back(Event("Скачиваю лаунчер версии " + std::to_string(row.version)));
        }
        events.push_back(Event(kSignatureRefused));
        EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), events) << row.name;
        seen = all.size();
        EXPECT_THAT(Log().substr(logBefore),
                    testing::AllOf(HasSubstr("Проверка подписи лаунчера: "), HasSubstr(row.why)))
            << row.name;
        EXPECT_EQ(gateway_.RequestCount("/files/launcher") - downloadsBefore,
                  row.downloads ? 1u : 0u)
            << row.name;
        EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher"), IsEmpty()) << row.name;
    }
}

// What a hostile gateway can answer for the release file. None of it is
// installed, none of it stays in the data folder, and the installed launcher
// stays as it was.
TEST_F(SelfUpdateTest, HostileReleaseAnswersInstallNothing) {
    const std::string probe = ReadFile(testing_support::SigningFixture("probe"));
    ASSERT_FALSE(probe.empty());
    const std::int64_t next = selfupdate::localVersion() + 1;
    const std::string downloading = Event("Скачиваю лаунчер версии " + std::to_string(next));
    const std::string failed = Event("Не удалось скачать новый лаунчер");

    // The genuine signature of the probe relabelled as minisign's legacy form
    // vouches, as that form, for the 64 bytes of the probe's BLAKE2b-512 digest.
    std::string relabelled = testing_support::SigningFixtureText("probe.minisig");
    // The second line of a minisign file begins with its base64 data, whose first two characters
    // cover the form of the signature.
    const std::size_t second = relabelled.find('\n') + 1;
    ASSERT_EQ(relabelled.substr(second, 2), "RU");
    // Changing U to W flips a single bit of the second byte, which turns the letters "ED" into
    // "Ed", the legacy form. The rest of the signature is left alone.
    relabelled[second + 1] = 'W';
    // 64 bytes, the largest output of this function. It is used without a key, hence the null
    // pointer and the 0 at the end of the call.
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(probe.data()), probe.size(), nullptr,
                       0);

    // Large bodies cost no disk: sparse files of zeros.
    const auto sparse = [&](std::string_view name, std::uint64_t size) {
        const std::filesystem::path path = data_.root() / std::string(name);
        // The comma expression first writes the empty file and then yields the size, since
        // resize_file needs a file that exists.
        std::filesystem::resize_file(path, (WriteFile(path, ""), size));
        return path;
    };
    const std::filesystem::path endless = sparse("endless", 1ull << 30);
    // One byte past the limit, the smallest body that must be refused. The endless one is 1 GiB,
    // eight times the limit of 134217728 bytes.
    const std::filesystem::path overCap = sparse("over-cap", selfupdate::kReleaseFileLimit + 1);

    struct Case {
        std::string name;
        std::string signature;  // of the release answer
        std::function<HttpResponse()> answer;
        std::vector<std::string> events;
        std::string logged;
        bool downloads;
        bool exits = false;  // the launcher exits once 20 bytes have come
    };
    const std::string genuine = testing_support::SigningFixtureText("probe.minisig");
    // Only the first row is settled before the download. The others carry the genuine signature,
    // so they get as far as the body, and it is the limit or the stop that has to end them.
    const std::vector<Case> cases = {
        {"the form flipped",
         relabelled,
         [digest] { return HttpResponse::Text(200, digest); },
         {Event(kSignatureRefused)},
         "the legacy form",
         false},
        {"an endless body",
         genuine,
         [endless] {
             HttpResponse response;
             response.file = endless;
             // With no length announced, the limit can be enforced only by counting the bytes as
             // they come. The next row does announce its length, and the two log texts differ
             // accordingly.
             response.sendContentLength = false;
             return response;
         },
         {downloading, failed},
         "more than 134217728 bytes",
         true},
        {"a body over the cap",
         genuine,
         [overCap] {
             HttpResponse response;
             response.file = overCap;
             return response;
         },
         {downloading, failed},
         "passes the limit of 134217728 bytes",
         true},
        {"a drip until the launcher exits",
         genuine,
         [probe] {
             HttpResponse response = HttpResponse::Text(200, probe);
             // At one byte every 20 ms the first 20 bytes take about 0.4 seconds, so the stop
             // arrives while the body is still coming.
             response.pieceSize = 1;
             response.pieceDelay = std::chrono::milliseconds(20);
             return response;
         },
         {downloading, failed},
         "stopped",
         true,
         true},
    };
    UseGateway();
    const std::filesystem::path installed = datafolder::Launcher();
    // Something to lose: after each row this file must still hold the same text and be the only
    // one whose name starts with Launcher.
    WriteFile(installed, "the installed launcher");
    std::size_t seen = 0, index = 0;
    for (const Case& row : cases) {
        // A path of its own: an earlier case's body may still be on its way.
        const std::string path = "/files/launcher" + std::to_string(index++);
        // The handler holds its own copy of the row, because the server may still be sending after
        // the loop has moved on.
        gateway_.Route(path, [row](const auto&) { return row.answer(); });
        // The flipped form is served with the digest bytes it would vouch for, and the published
        // hash fits them. Nothing but the refusal of the legacy form stands between that answer
        // and an install.
        const std::string served = row.name == "the form flipped" ? digest : probe;
        Publish(200, ReleaseJson(next, Sha256(served), gateway_.url(path), row.signature));
        const std::size_t downloadsBefore = gateway_.RequestCount(path);
        const std::size_t logBefore = Log().size();
        selfupdate::Trust trust = TestTrust();
        const std::uint64_t servedBefore = gateway_.BytesServed(path);
        if (row.exits) {
            // Plays the launcher's exit: the check asks this while it downloads and gives up once
            // the gateway has sent 20 bytes of this path.
            trust.stop = [this, path, servedBefore] {
                return gateway_.BytesServed(path) >= servedBefore + 20;
            };
        }

        Check(selfupdate::Announce::on, trust);

        const std::vector<std::string> all = PageMessages();
        EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), row.events) << row.name;
        seen = all.size();
        EXPECT_THAT(Log().substr(logBefore), HasSubstr(row.logged)) << row.name;
        EXPECT_EQ(gateway_.RequestCount(path) > downloadsBefore, row.downloads) << row.name;
        EXPECT_EQ(ReadFile(installed), "the installed launcher") << row.name;
        EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher"), ElementsAre(LauncherName()))
            << row.name;
    }
}

TEST_F(SelfUpdateTest, AReleaseAnswerOver64KiBIsRefusedUnread) {
    UseGateway();
    const std::int64_t next = selfupdate::localVersion() + 1;
    std::string padded = ReleaseJson(next, "x", gateway_.url("/files/launcher"));
    // Goes in right after the opening brace. The padding alone is 65536 characters, so the answer
    // is over the limit whatever else it holds.
    padded.insert(1, R"("padding":")" + std::string(64 * 1024, 'p') + "\",");
    Publish(200, padded);
    Check(selfupdate::Announce::on);
    // Refused as too long and not as bad JSON: the answer itself is valid. As with other
    // unreadable answers, pages are told nothing.
    EXPECT_THAT(Log(), HasSubstr("Проверка лаунчера: ответ шлюза длиннее 65536 байт"));
    EXPECT_THAT(PageMessages(), IsEmpty());
    EXPECT_EQ(gateway_.RequestCount("/files/launcher"), 0u);

    // Just within the limit is read.
    padded = ReleaseJson(next - 1, "x", "y");
    // The key with its quotes and colon takes 11 characters and the closing quote and comma 2,
    // together the 13 subtracted here. The answer comes to exactly 65536 bytes, the largest that
    // is accepted.
    padded.insert(1, R"("padding":")" + std::string(64 * 1024 - padded.size() - 13, 'p') + "\",");
    ASSERT_EQ(padded.size(), 64u * 1024);
    Publish(200, padded);
    Check(selfupdate::Announce::on);
    // The answer names the running version, so being told that the launcher is up to date proves
    // that the padded answer was read to the end.
    EXPECT_THAT(PageMessages(),
                ElementsAre(Event("Лаунчер актуален, версия " + selfupdate::Version())));
}

TEST_F(SelfUpdateTest, WithoutAGatewayOnlyLogsThatTheCheckWasSkipped) {
    // UseGateway was not called, so no address is stored. Even an announced check tells the pages
    // nothing then and sends no request.
    Check(selfupdate::Announce::on);
    EXPECT_THAT(Log(), HasSubstr("Адрес шлюза ещё не известен, проверка лаунчера пропущена"));
    EXPECT_THAT(PageMessages(), IsEmpty());
    EXPECT_EQ(gateway_.TotalRequests(), 0u);
}

TEST_F(SelfUpdateTest, TrailingSlashesOfTheStoredGatewayAreDropped) {
    // Written straight into the settings file, because RememberGateway would tidy the address on
    // its way in. The reload makes the check work with the raw value.
    WriteFile(datafolder::HomeDir("config.json"),
              R"({"gatewayUrl": ")" + gateway_.url("///") + "\"}");
    config::LoadConfig();
    Publish(404, "");
    Check(selfupdate::Announce::off);
    // The path must match exactly: slashes left on the stored address would show up here as extra
    // ones in front of /api.
    EXPECT_THAT(gateway_.Requests(), ElementsAre(std::string(kReleasePath)));
}

TEST_F(SelfUpdateTest, TheRunningProgramPublishedAgainIsNeverInstalled) {
    UseGateway();
    // The running program is this test itself, so its own file is published as the newer release.
    const std::string running = ReadFile(platform::ExecutablePath());
    ASSERT_FALSE(running.empty());
    // Its signature (of another file) is never looked at: the same file stops first.
    PublishFile(selfupdate::localVersion() + 1, running, Sha256(running));
    const std::string same = Event(
        "Файл совпадает с запущенной программой. Номер на шлюзе больше, обновление "
        "остановлено, чтобы не перезапускаться по кругу");

    // The next tick finds the same file and stops the same way.
    Check(selfupdate::Announce::on);
    // Periodic this time, yet pages are told again: this outcome doesn't depend on whether the
    // check was announced.
    Check(selfupdate::Announce::off);

    const std::vector<std::string> messages = PageMessages();
    // Two messages for each check, the start of the download and then the refusal, which puts the
    // refusals at 1 and 3. The file is fetched twice as well, so the first refusal is not
    // remembered.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], same);
    EXPECT_EQ(messages[3], same);
    EXPECT_EQ(gateway_.RequestCount("/files/launcher"), 2u);
    EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher"), IsEmpty());
}

TEST_F(SelfUpdateTest, ACheckWhileAnotherRunsIsDroppedSilently) {
    UseGateway();
    std::promise<void> answer;
    // Shared, so the handler can hold its own copy, and a second request that came by mistake
    // could wait on it as well.
    std::shared_future<void> answered = answer.get_future().share();
    gateway_.Route(std::string(kReleasePath), [answered](const auto&) {
        answered.wait();
        return HttpResponse::Text(404, "");
    });
    std::thread first([] { Check(selfupdate::Announce::on); });
    // Once the gateway has seen the request, the first check is surely under way and stays there
    // until the promise is set. Starting the second check earlier would leave open which of them
    // came first.
    while (gateway_.RequestCount(kReleasePath) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t logBefore = Log().size();

    Check(selfupdate::Announce::on);
    // Storing a gateway starts a check too, and that one is dropped in the same way. In this build
    // it would otherwise log the missing key, so the unchanged log shows that a running check is
    // noticed first.
    selfupdate::Remember(R"({"command":"rememberGateway","release":")" + gateway_.url("/") + "\"}");

    EXPECT_EQ(Log().size(), logBefore);
    EXPECT_THAT(PageMessages(), IsEmpty());
    // Has to come before the join: the first check waits for this answer, and the join waits for
    // the first check.
    answer.set_value();
    first.join();
    EXPECT_EQ(gateway_.RequestCount(kReleasePath), 1u);
    EXPECT_THAT(PageMessages(), ElementsAre(Event("Программа лаунчера ещё не опубликована")));
}

// This build was given no release key, as every build of the tests is.
TEST_F(SelfUpdateTest, RememberStoresTheGatewayAndABuildWithoutKeysOnlyLogsThatItWontUpdate) {
    Publish(200, ReleaseJson(selfupdate::localVersion() + 1, "", ""));
    const std::string disabled = "Ключ подписи релизов не задан, обновление лаунчера отключено";

    selfupdate::Remember(R"({"command":"rememberGateway","release":")" +
                         gateway_.url("/site/page?x=1") + "\"}");
    // Only the origin of the address is stored; the path and the query are cut off.
    EXPECT_EQ(config::GatewayURL(), gateway_.url(""));
    // An address that isn't kept still leads to a check.
    selfupdate::Remember(R"({"command":"rememberGateway","release":"not an address"})");
    EXPECT_EQ(config::GatewayURL(), gateway_.url(""));
    // A request that can't be read is logged and checks nothing.
    selfupdate::Remember(R"({"command":"rememberGateway","release":5})");
    // Makes the third logged line: the two readable requests above led to a check each, the one
    // with a number in place of the address did not.
    selfupdate::check(selfupdate::Announce::off);

    const std::string log = Log();
    std::size_t lines = 0;
    // Counts the occurrences, as one would be found even if some of the checks had stayed silent.
    for (std::size_t at = log.find(disabled); at != std::string::npos;
         at = log.find(disabled, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_THAT(PageMessages(), IsEmpty());
    // Without a key the check ends before any request, although a gateway is stored and offers a
    // newer version.
    EXPECT_EQ(gateway_.TotalRequests(), 0u);
}

TEST_F(SelfUpdateTest, VersionReplyCarriesTheBuildsNumber) {
    selfupdate::GetVersionLauncher("");
    // The number is spelled out, so this line has to change together with the version of the
    // build.
    EXPECT_THAT(PageMessages(), ElementsAre(R"({"command":"getVersionLauncher","version":8})"));
}

TEST_F(SelfUpdateTest, DownloadStreamsIntoAPrivateFileAndDigestsIt) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Runs through the values 0 to 250 and repeats after 251 bytes (0, 131, 11, ...), zero
        // bytes included, so content handled as text and cut at a zero would be noticed.
        content[i] = static_cast<char>(i * 131 % 251);
    }
    gateway_.Route("/big", [content](const auto&) {
        HttpResponse response = HttpResponse::Text(200, content);
        // Sent in 31 pieces, so the file and the digest are both built up over many writes.
        response.pieceSize = 100 * 1024;
        return response;
    });
    gateway_.Route("/cut", [content](const auto&) {
        HttpResponse response = HttpResponse::Text(200, content);
        response.cutAfter = 1000;
        return response;
    });

    const Result<selfupdate::downloadedFile> file = selfupdate::download(gateway_.url("/big"));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->sha256, Sha256(content));
    EXPECT_EQ(ReadFile(file->path), content);
    // In the data folder itself, next to the launcher it may replace, so the install can work by
    // renaming within one folder.
    EXPECT_EQ(file->path.parent_path(), DataFolder());
    const std::string name = platform::Utf8(file->path.filename());
    const std::string suffix(platform::ExecutableSuffix());
    ASSERT_TRUE(name.starts_with("Launcher_") && name.ends_with(suffix)) << name;
    // "Launcher_" is 9 characters long; what lies between it and the suffix is the random part.
    // RemoveLeftovers knows unfinished downloads by this pattern, so the two must stay in step.
    const std::string random = name.substr(9, name.size() - 9 - suffix.size());
    EXPECT_FALSE(random.empty());
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    if (platform::ExecutableSuffix().empty()) {
        // Readable and writable for the owner alone, and not yet executable: the install test
        // below finds the right to execute after the install.
        EXPECT_EQ(std::filesystem::status(file->path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // After a success the file belongs to the caller. It has to go here, or the listing below
    // would find it.
    std::filesystem::remove(file->path);

    // A body cut short leaves nothing behind.
    const Result<selfupdate::downloadedFile> cut = selfupdate::download(gateway_.url("/cut"));
    EXPECT_FALSE(cut);
    EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher"), IsEmpty());
}

TEST_F(SelfUpdateTest, InstallKeepsThePreviousLauncherAsOld) {
    const std::filesystem::path target = datafolder::Launcher();
    const std::filesystem::path old = datafolder::HomeDir("Launcher.old");
    WriteFile(target, "installed");
    // An older copy from an earlier update, which the install must overwrite: just one previous
    // launcher is kept.
    WriteFile(old, "older still");
    const std::filesystem::path download =
        datafolder::HomeDir("Launcher_1" + std::string(platform::ExecutableSuffix()));
    WriteFile(download, "new");

    // The installed file becomes Launcher.old and the download takes its place, so afterwards
    // nothing is left under the download's name.
    ASSERT_TRUE(selfupdate::install(download));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(old), "installed");
    EXPECT_FALSE(std::filesystem::exists(download));
    if (platform::ExecutableSuffix().empty()) {
        EXPECT_NE(
            std::filesystem::status(target).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
    }

    // Into an empty data folder, nothing to keep.
    std::filesystem::remove(target);
    std::filesystem::remove(old);
    WriteFile(download, "first");
    ASSERT_TRUE(selfupdate::install(download));
    EXPECT_EQ(ReadFile(target), "first");
    // With no launcher installed before, the install must neither fail nor create an empty
    // Launcher.old.
    EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(SelfUpdateTest, AFailedInstallPutsThePreviousLauncherBack) {
    const std::filesystem::path target = datafolder::Launcher();
    WriteFile(target, "installed");
    // The source doesn't exist, so the step that puts the new file in place fails. The launcher
    // must be back under its own name with its old content.
    const Status installed = selfupdate::install(DataFolder() / "no-such-download");
    EXPECT_FALSE(installed);
    EXPECT_EQ(ReadFile(target), "installed");
}

// A look at the launcher's path while installs follow one another always
// finds a whole program there, the old one or the new one. (It looks without
// opening the file: on Windows an open file can't be replaced.)
TEST_F(SelfUpdateTest, AnInstallNeverLeavesTheLauncherPathWithoutAWholeProgram) {
    const std::filesystem::path target = datafolder::Launcher();
    const std::string program(256 * 1024, 'p');
    // One digit follows the fixed part, so a whole program is always program.size() + 1 bytes long
    // and the digit tells which install it came from.
    WriteFile(target, program + "0");
    std::atomic<bool> done = false;
    std::atomic<int> looks = 0, missing = 0, partial = 0;
    std::thread reader([&] {
        while (!done) {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(target, ec);
            // An error means that no file was found at the path at that moment; any other size
            // would be a file half written.
            if (ec) {
                ++missing;
            } else if (size != program.size() + 1) {
                ++partial;
            }
            ++looks;
        }
    });
    const std::string suffix(platform::ExecutableSuffix());
    // Stops at the first failed check, as 200 rounds could otherwise repeat the same message.
    for (int i = 1; i <= 200 && !HasFailure(); ++i) {
        const std::filesystem::path download =
            datafolder::HomeDir("Launcher_" + std::to_string(10000000 + i) + suffix);
        WriteFile(download, program + std::to_string(i % 10));
        ASSERT_TRUE(selfupdate::install(download)) << i;
        // The kept copy is the one of the round before: after the first install it ends in the "0"
        // written at the start, after the second in "1".
        EXPECT_EQ(ReadFile(datafolder::HomeDir("Launcher.old")),
                  program + std::to_string((i - 1) % 10))
            << i;
    }
    done = true;
    reader.join();
    // Makes the zeros below mean something: without a single look they would hold for a reader
    // that never ran.
    EXPECT_GT(looks, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(partial, 0);
    // The last round is 200, and 200 % 10 gives the "0".
    EXPECT_EQ(ReadFile(target), program + "0");
}

// The mark a self-update leaves is taken once; the start that holds the port
// removes the replaced launcher and unfinished downloads, nothing else.
TEST_F(SelfUpdateTest, TheRestartMarkIsTakenOnceAndLeftoversGoAtTheNextStart) {
    // No mark in a fresh data folder. Once set, the mark answers true a single time and is gone,
    // so a later ordinary start is not taken for a restart.
    EXPECT_FALSE(selfupdate::StartedBySelfUpdate());
    ASSERT_TRUE(selfupdate::markRestart());
    EXPECT_TRUE(selfupdate::StartedBySelfUpdate());
    EXPECT_FALSE(selfupdate::StartedBySelfUpdate());

    const std::string suffix(platform::ExecutableSuffix());
    // The first three names must go: the replaced launcher and two downloads with eight hex
    // digits. The others come close but must stay: the launcher itself, a word in place of the
    // digits, a "g" among them, a different ending, and the settings.
    for (const std::string& name : std::vector<std::string>{
             "Launcher.old", "Launcher_0123abcd" + suffix, "Launcher_ffffffff" + suffix,
             LauncherName(), "Launcher_notadownload" + suffix, "Launcher_0123abcg" + suffix,
             "Launcher_0123abcd.part", "config.json"}) {
        WriteFile(DataFolder() / name, "x");
    }
    selfupdate::RemoveLeftovers();
    std::vector<std::string> left = {LauncherName(), "Launcher_0123abcg" + suffix,
                                     "Launcher_0123abcd.part", "Launcher_notadownload" + suffix};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(FilesStartingWith(DataFolder(), "Launcher"), left);
    EXPECT_EQ(ReadFile(DataFolder() / "config.json"), "x");
}

TEST(SelfUpdateSchedule, FirstCheckIsToldThenTicksOnlyLogAndQueueAtMostOne) {
    using selfupdate::Announce;
    constexpr auto period = std::chrono::milliseconds(20);
    std::mutex lock;
    std::vector<Announce> calls;
    std::promise<void> tenCalls;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked = false;
    const auto checkOnce = [&](Announce announce) {
        // The count is copied under the lock and used outside it. Waiting with the lock held would
        // block the test thread when it reads the list.
        std::size_t count;
        {
            std::lock_guard guard(lock);
            calls.push_back(announce);
            count = calls.size();
        }
        if (count == 3) {
            // A long check: many ticks fall due meanwhile.
            blocked = true;
            released.wait();
        }
        if (count == 10) {
            // Reached by the tenth call alone; setting a promise twice throws, and the calls go on
            // until the ticker is stopped.
            tenCalls.set_value();
        }
    };
    std::jthread ticker(
        [&](std::stop_token stop) { selfupdate::RunPeriodically(stop, period, checkOnce); });
    while (!blocked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fifteen periods pass while the third call is held. If due ticks were queued one by one, that
    // many calls would follow the release at once.
    std::this_thread::sleep_for(period * 15);
    release.set_value();
    // Right after the long check only the one waiting tick may run at once.
    std::this_thread::sleep_for(period / 4);
    std::size_t afterRelease;
    {
        std::lock_guard guard(lock);
        afterRelease = calls.size();
    }
    // Three calls so far, the one tick that was waiting, and room for one more falling due within
    // the 5 ms pause.
    EXPECT_LE(afterRelease, 5u);
    tenCalls.get_future().wait();
    ticker.request_stop();
    // Joined while the lock, the list and the promises still exist, since the callback uses them
    // by reference.
    ticker.join();
    std::lock_guard guard(lock);
    // The first check is the one that tells pages; the count below makes sure that no later tick
    // does.
    EXPECT_EQ(calls.front(), Announce::on);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Announce::on), 1);
}

TEST_F(SelfUpdateTest, PeriodicChecksAgainstTheGatewayTellOnlyTheFirstUpToDate) {
    UseGateway();
    // The version equals the running one, which settles the check before the empty digest and
    // address are looked at.
    Publish(200, ReleaseJson(selfupdate::localVersion(), "", ""));
    {
        // The inner block ends the ticker: its destructor asks for a stop and joins, so no check
        // is still running when the messages and the log are read.
        std::jthread ticker([](std::stop_token stop) {
            selfupdate::RunPeriodically(stop, std::chrono::milliseconds(10),
                                        [](selfupdate::Announce announce) { Check(announce); });
        });
        while (gateway_.RequestCount(kReleasePath) < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string upToDate = "Лаунчер актуален, версия " + selfupdate::Version();
    EXPECT_THAT(PageMessages(), ElementsAre(Event(upToDate)));
    const std::string log = Log();
    std::size_t lines = 0;
    for (std::size_t at = log.find(upToDate); at != std::string::npos;
         at = log.find(upToDate, at + 1)) {
        ++lines;
    }
    // At least 4, not exactly: further ticks may have run before the stop. Pages still got the
    // message once, from the first check.
    EXPECT_GE(lines, 4u);
}

// The whole road in real processes: the installed launcher (cut down to its
// check) finds a newer release, moves itself aside while it runs, installs
// the new one, starts it and ends with 0.
class SignedInstall : public SelfUpdateTest {
  protected:
    // The probe signed as the next release, and the cut-down launcher
    // installed in the data folder.
    void SetUp() override {
        // The base part loads the settings first; the rest needs the data folder and the gateway,
        // which exist as members by then.
        SelfUpdateTest::SetUp();
        target_ = datafolder::Launcher();
        probe_ = ReadFile(testing_support::SigningFixture("probe"));
        checker_ = ReadFile(testing_support::HelperProgram("selfupdate_checker"));
        // Empty means that a helper file was not found; stopping here gives a clearer failure than
        // an install of empty files.
        ASSERT_FALSE(probe_.empty());
        ASSERT_FALSE(checker_.empty());
        PublishFile(selfupdate::localVersion() + 1, probe_, Sha256(probe_),
                    testing_support::SigningFixtureText("probe.minisig"));
        WriteFile(target_, checker_);
        // The file was written as plain data, so it needs the right to execute before it can be
        // started.
        std::filesystem::permissions(target_, std::filesystem::perms::owner_all);
    }

    // The installed launcher's check, trusting the tests' release key.
    std::optional<int> RunCheck(std::vector<std::string> more = {}) {
        // In the order the checker reads its arguments: the gateway, the public key, then
        // optionally the file that stands for a run under way.
        std::vector<std::string> arguments = {gateway_.url("/"),
                                              testing_support::SigningKeyLine("release")};
        arguments.insert(arguments.end(), more.begin(), more.end());
        // The result is optional, and one without a value doesn't compare equal to 0, so the
        // callers' check fails in that case too.
        return testing_support::RunToEnd(target_, arguments, std::chrono::seconds(60));
    }

    void ExpectProbeInstalledAndStarted() {
        // The program that ran the check is now the kept copy, which shows that it was moved aside
        // while it was running.
        EXPECT_EQ(ReadFile(datafolder::HomeDir("Launcher.old")), checker_);
        EXPECT_EQ(ReadFile(target_), probe_);
        // Started without arguments, in the same working folder.
        EXPECT_EQ(testing_support::WaitForStartRecord(target_, std::chrono::seconds(30)),
                  platform::Utf8(std::filesystem::current_path()) + "\n");
        // The started probe may still be running, and Windows doesn't delete a running program, so
        // the removal is tried for up to 20 seconds.
        EXPECT_TRUE(testing_support::RemoveWhenFree(target_, std::chrono::seconds(20)));
        EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher_"), IsEmpty());
        // For the new launcher to wait for this one to free the port.
        EXPECT_TRUE(selfupdate::StartedBySelfUpdate());
    }

    std::filesystem::path target_;
    // The bytes of the new and of the installed program, kept for telling after the install which
    // of them lies under which name.
    std::string probe_, checker_;
};

// The whole road in real processes: the installed launcher (cut down to its
// check) finds a newer signed release, moves itself aside while it runs,
// installs the new one, starts it and ends with 0.
TEST_F(SignedInstall, ANewerSignedReleaseIsInstalledStartedAndTheOldLauncherEnds) {
    // The checker ends with 3 when its check returns without an install and with 2 on bad
    // arguments, so 0 can only mean that the check itself ended the process.
    ASSERT_EQ(RunCheck(), 0);
    ExpectProbeInstalledAndStarted();
}

// A verified release found during a run waits for the run's end.
TEST_F(SignedInstall, ARunUnderWayIsNotInterruptedByTheRestart) {
    const std::filesystem::path busy = data_.root() / "run-under-way";
    // While this file exists, the checker's runUnderWay hook answers true.
    WriteFile(busy, "");
    // RunCheck blocks until the process ends, so it runs on a thread of its own while this one
    // watches the data folder.
    std::future<std::optional<int>> exit =
        std::async(std::launch::async, [&] { return RunCheck({platform::Utf8(busy)}); });
    // Downloaded and verified, then waiting: the installed launcher stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FilesStartingWith(DataFolder(), "Launcher_").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The download's name can appear before its content is complete. The pause gives the checker
    // time to verify it, and would also reveal a restart that didn't wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A wait of zero only asks for the state: timeout means that the process is still running.
    EXPECT_EQ(exit.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(ReadFile(target_), checker_);
    EXPECT_THAT(FilesStartingWith(DataFolder(), "Launcher_"), testing::SizeIs(1));

    // Ends the pretended run. The waiting checker must then carry on by itself with the release it
    // already has, and the next line waits for its exit.
    std::filesystem::remove(busy);
    ASSERT_EQ(exit.get(), 0);
    ExpectProbeInstalledAndStarted();
}

}  // namespace
