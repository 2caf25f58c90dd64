// Download control through the real launcher and a real HTTP server: the
// speed limit of the settings holding for a run (and lifted in the middle of
// it), the rate and bytes the status reports, pause and resume by command,
// and a paused run that the launcher's exit ends, resumed by the next one.
#include <csignal>
#include <cstdio>

#include "update_flow.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using testing_support::HttpResponse;

// The numbers of a "status" message; none for another message.
struct Progress {
    int status = -1;
    long long bytesLoaded = 0, bytesTotal = 0, bytesPerSecond = 0, secondsLeft = 0;
};
std::optional<Progress> ProgressOf(const std::string& message) {
    static const std::regex kStatus(
        R"re(^\{"command":"status","status":(\d+),.*"bytesLoaded":(-?\d+),"bytesTotal":(-?\d+),"bytesPerSecond":(-?\d+),"secondsLeft":(-?\d+)\}$)re");
    std::smatch match;
    if (!std::regex_match(message, match, kStatus)) {
        return std::nullopt;
    }
    return Progress{std::stoi(match[1]), std::stoll(match[2]), std::stoll(match[3]),
                    std::stoll(match[4]), std::stoll(match[5])};
}

class Control : public UpdateFlow {
  protected:
    // One large incompressible file, published, served in paced pieces with ranges.
    void PublishBig(std::size_t size) {
        client_ = launcher_.scratch() / "client";
        save_ = launcher_.scratch() / "published";
        files_ = {{"big.bin", Noise(size, 77)}, {"small.txt", "small"}};
        WriteTree(client_, files_);
        ASSERT_THAT(Generate(client_, save_), HasSubstr(R"("files":2,"totalFiles":2,"status":2)"));
        server_ = std::make_unique<HttpServer>(save_);
        server_->Route(kBig, [this](const testing_support::HttpRequest&) {
            HttpResponse response;
            response.file = save_ / "big.bin.gzip";
            response.ranges = HttpResponse::Ranges::honour;
            response.etag = "\"published\"";
            response.pieceSize = 16 * 1024;
            response.pieceDelay = slow_ ? 10ms : 0ms;
            return response;
        });
    }

    void Send(const std::string& text) { page_->Send(text); }
    // The "Range" of every request for the big file, "" where none was sent.
    std::vector<std::string> BigRanges() const {
        std::vector<std::string> ranges;
        const std::vector<std::string> paths = server_->Requests();
        const std::vector<std::string> values = server_->HeaderValues("range");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] == kBig) {
                ranges.push_back(values[i]);
            }
        }
        return ranges;
    }
    void SetLimit(int kib) {
        Send(R"({"command":"setConfig","param":"downloadSpeedLimit","value":)" +
             std::to_string(kib) + "}");
    }
    void StartUpdate(std::int64_t id) { Send(UpdateRequest(id, *server_)); }

    // The next status message that `wanted` accepts.
    std::optional<Progress> AwaitProgress(const std::function<bool(const Progress&)>& wanted,
                                          std::chrono::seconds timeout) {
        std::optional<Progress> found;
        page_->Await(
            [&](const std::string& message) {
                const std::optional<Progress> progress = ProgressOf(message);
                if (progress && wanted(*progress)) {
                    found = progress;
                }
                return found.has_value();
            },
            Patience(timeout));
        return found;
    }
    bool AwaitEvent(const std::string& message, std::chrono::seconds timeout) {
        return page_->Await({EventFragment(message)}, Patience(timeout)).has_value();
    }

    // A slow update of `game` (its id in `id`), paused part way.
    void StartAndPause(const fs::path& game, std::int64_t& id) {
        PublishBig(4 << 20);
        slow_ = true;
        id = Register(game);
        ASSERT_NE(id, 0);
        StartUpdate(id);
        ASSERT_TRUE(AwaitProgress([](const Progress& p) { return p.bytesLoaded > 300000; }, 30s));
        Send(R"({"command":"client_update_pause"})");
        ASSERT_TRUE(AwaitEvent("Загрузка приостановлена", 10s));
    }

    static constexpr const char* kBig = "/big.bin.gzip";
    fs::path client_, save_;
    Files files_;
    std::unique_ptr<HttpServer> server_;
    std::atomic<bool> slow_{false};
};

TEST_F(Control, TheSpeedLimitHoldsForARunAndALiftedOneAtOnce) {
    PublishBig(6 << 20);
    const std::int64_t id = Register(launcher_.scratch() / "game");
    ASSERT_NE(id, 0);
    SetLimit(512);
    StartUpdate(id);
    // Two status messages at least 3 s apart, counted from the launcher's own
    // bytes (the status is sent at most every 100 ms while bytes arrive).
    const std::optional<Progress> first =
        AwaitProgress([](const Progress& p) { return p.status == 3 && p.bytesLoaded > 0; }, 30s);
    ASSERT_TRUE(first);
    const auto from = std::chrono::steady_clock::now();
    std::optional<Progress> later;
    while (std::chrono::steady_clock::now() - from < 3s) {
        later = AwaitProgress([](const Progress& p) { return p.status == 3; }, 10s);
        ASSERT_TRUE(later);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double rate = static_cast<double>(later->bytesLoaded - first->bytesLoaded) / seconds;
    std::printf(
        "limit 512 KiB/s: %.0f KiB/s measured over %.1f s, %lld KiB/s reported, %lld s "
        "left of %lld KiB\n",
        rate / 1024, seconds, later->bytesPerSecond / 1024, later->secondsLeft,
        later->bytesTotal / 1024);
    // At most the limit and what a bucket and a few pieces run ahead.
    EXPECT_LE(rate, 512 * 1024 * 1.1 + 256.0 * 1024 / seconds);
    EXPECT_LE(later->bytesPerSecond, 512 * 1024 * 1.25);
    EXPECT_GT(later->bytesPerSecond, 0);
    EXPECT_GE(later->secondsLeft, 0);
    EXPECT_LE(later->bytesLoaded, later->bytesTotal);

    // Lifted: the rest comes at the server's pace.
    SetLimit(0);
    EXPECT_TRUE(AwaitEvent(kSuccess, 60s));
    EXPECT_EQ(Summary(launcher_.scratch() / "game"), Summary(files_));
}

TEST_F(Control, PauseHoldsEveryByteAndResumeGoesOnFromThePartialFile) {
    const fs::path game = launcher_.scratch() / "game";
    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndPause(game, id));
    ASSERT_TRUE(AwaitProgress([](const Progress& p) { return p.status == 7; }, 10s));
    std::this_thread::sleep_for(launcher_.underWine() ? 2s : 1s);
    const std::uint64_t held = server_->BytesServed(kBig);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server_->BytesServed(kBig), held);
    // A new run is refused while this one is paused.
    StartUpdate(id);
    EXPECT_TRUE(page_->Await({Quoted(kBusy)}, Patience(10s)));

    slow_ = false;
    Send(R"({"command":"client_update_resume"})");
    EXPECT_TRUE(AwaitEvent("Загрузка продолжена", 10s));
    EXPECT_TRUE(AwaitEvent(kSuccess, 60s));
    EXPECT_EQ(Summary(game), Summary(files_));
    const std::uint64_t size = fs::file_size(save_ / "big.bin.gzip");
    EXPECT_LE(server_->BytesServed(kBig), size + 64 * 1024);
    ASSERT_EQ(BigRanges().size(), 2u);
    EXPECT_THAT(BigRanges().back(), ::testing::StartsWith("bytes="));
}

// The launcher's exit ends a paused run as a cancel does; the next launcher
// resumes the partial file.
TEST_F(Control, ExitEndsAPausedRunAndTheNextLauncherResumes) {
    const fs::path game = launcher_.scratch() / "game";
    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndPause(game, id));
    const std::uint64_t before = server_->BytesServed(kBig);
    if (launcher_.underWine()) {
        Kill();  // no exit signal under Wine: its tray's exit is tested by tests/wine
    } else {
        launcher_.Signal(SIGTERM);
        EXPECT_EQ(launcher_.WaitForExit(15s), 0);
        page_.reset();
    }
    Restart();
    slow_ = false;
    EXPECT_EQ(Update(id, *server_), kSuccess);
    EXPECT_EQ(Summary(game), Summary(files_));
    const std::uint64_t size = fs::file_size(save_ / "big.bin.gzip");
    EXPECT_GT(before, 0u);
    // Fetched once, but for what was on its way at the pause.
    EXPECT_LE(server_->BytesServed(kBig), size + 64 * 1024);
    ASSERT_EQ(BigRanges().size(), 2u);
    EXPECT_THAT(BigRanges().back(), ::testing::StartsWith("bytes="));
}

}  // namespace
