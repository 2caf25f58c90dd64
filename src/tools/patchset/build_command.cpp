// "patchset build": the launcher's generator run from the command line, with
// a progress display and a summary.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "generation/generation.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

namespace {

// Publishes a client folder from the command line and turns the outcome into console text and an
// exit status. RunBuild checks its arguments before it touches the disk, fills a generation::Job
// and calls Generate, which blocks until the run is over. Meanwhile a ProgressDisplay reads the
// same Counters object from a thread of its own, so the counters have to outlive the display.
// Problems met on the way are collected and printed only after the display has stopped, followed
// by the manifest line and the status.
std::string BuildHelp() {
    return "Usage: patchset build [--jobs N] [--mirror URL[=WEIGHT]]... CLIENT_DIR SAVE_DIR\n"
           "\n"
           "Publishes every file below CLIENT_DIR into SAVE_DIR at the same relative\n"
           "path: files of up to 51200 bytes as they are, larger ones as a gzip stream\n"
           "under their name plus \".gzip\". The small files also go into packs,\n"
           "SAVE_DIR/packs/NNNNN.gzip.gzip (each file one gzip member, in the manifest's\n"
           "order), which a launcher fetches by range instead of a request per file.\n"
           "Then writes the manifest SAVE_DIR/client.db (file, size and hash of every\n"
           "client file, and where each packed file lies); an earlier manifest is replaced\n"
           "only by a complete new one. Files of an earlier run are overwritten; files\n"
           "whose client file is gone stay and are not in the manifest.\n"
           "\n"
           "Options:\n"
           "  -j, --jobs N  files worked on at once (default: the logical processors, " +
           std::to_string(generation::DefaultWorkers()) +
           ")\n"
           "  --mirror URL[=WEIGHT]\n"
           "                another host that serves the same published files under\n"
           "                the base address URL, with its share of the work (default\n"
           "                1; the page's storage address counts 1); repeatable. Listed\n"
           "                in the manifest's table \"mirrors\"\n"
           "  -h, --help    this text\n"
           "\n"
           "Exit status: 0 when every file was published; 1 when some files failed\n"
           "(each is named) or the folder could not be read completely; 2 on bad\n"
           "usage or when no manifest could be written.\n";
}

// Compares the two resolved paths element by element: `inner` lies inside when the elements of
// `outer` run out first. With /data/client as `outer`, /data/client/out is inside, and so is
// /data/client itself, while /data/client2 is not, because "client" and "client2" differ as whole
// elements. A plain text prefix test would get that last one wrong. weakly_canonical also accepts
// a path whose end doesn't exist yet, as SAVE_DIR may not.
bool Inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    std::error_code ec;
    const auto a = std::filesystem::weakly_canonical(inner, ec);
    const auto b = std::filesystem::weakly_canonical(outer, ec);
    auto [end, rest] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    // A trailing separator leaves an empty last element.
    return end == b.end() || (std::next(end) == b.end() && end->empty());
}

// Shows the run's progress until stopped: a bar redrawn in place on a
// terminal, a plain line every few seconds otherwise.
class ProgressDisplay {
  public:
    // The thread starts in the body, when the members it reads (started_, terminal_, wake_) are
    // already initialised. `counters` is kept by reference.
    explicit ProgressDisplay(const generation::Counters& counters)
        : counters_(counters),
          terminal_(platform::IsTerminal(platform::OutputStream::standardOutput)) {
        thread_ = std::thread([this] { Loop(); });
    }
    // Joins the thread also when the scope is left by an exception; destroying a std::thread that
    // is still joinable would end the process.
    ~ProgressDisplay() { Stop(); }

    // Ends the thread and, on a terminal, draws the bar a last time with a line end, so that later
    // output begins on a fresh line. A second call finds done_ set and returns, which lets the
    // destructor follow an explicit Stop.
    void Stop() {
        {
            // Released before the join: Loop needs this lock to wake up and see done_, so joining
            // with it held would never finish.
            std::lock_guard hold(lock_);
            if (done_) {
                return;
            }
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        if (terminal_) {
            Print(Line() + "\n");
        }
    }

  private:
    // Builds one progress text from the counters as they are now. They move on between the reads,
    // so the numbers in one line may be slightly out of step with each other.
    std::string Line() const {
        const std::int64_t listed = counters_.filesListed;
        // Failed files count as done too; otherwise a run with failures would never reach its
        // total.
        const std::int64_t done = counters_.filesPublished + counters_.filesFailed;
        const std::uint64_t bytesIn = counters_.bytesIn, bytesListed = counters_.bytesListed;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // The average since the display was made, not the current speed.
        const auto rate =
            static_cast<std::uint64_t>(seconds > 0 ? static_cast<double>(bytesIn) / seconds : 0);
        // Capped at 1 because kWidth - filled below must not go negative: cast to size_t it would
        // ask for an enormous string. It is 0 until some bytes are listed.
        const double fraction =
            bytesListed > 0
                ? std::min(1.0, static_cast<double>(bytesIn) / static_cast<double>(bytesListed))
                : 0;
        std::string text;
        if (terminal_) {
            constexpr int kWidth = 30;
            // With 30 cells, a fraction of 0.5 gives 15 '#' and 15 '.'; rounding down means that
            // the bar is full only at 1.
            const int filled = static_cast<int>(fraction * kWidth);
            // The carriage return goes back to the start of the line, so the next text overwrites
            // this one.
            text = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] ";
        } else {
            text = "progress: ";
        }
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
        text += percent;
        text += std::to_string(done) + "/" + std::to_string(listed) + " files, " +
                SizeText(bytesIn) + " of " + SizeText(bytesListed) + ", " + SizeText(rate) + "/s";
        if (terminal_) {
            text += "   ";  // clears what a longer line left
        }
        return text;
    }

    // Prints every 200 ms on a terminal and every 2 s otherwise. The first text comes after one
    // whole period, so a shorter run to a pipe or file shows no progress line at all.
    void Loop() {
        const auto period =
            terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
        std::unique_lock hold(lock_);
        // The predicate makes a spurious wake-up harmless and also catches a done_ set before the
        // wait began. wait_for gives the lock back while it sleeps, but Print runs with it held,
        // so Stop may wait for one print to finish.
        while (!wake_.wait_for(hold, period, [this] { return done_; })) {
            Print(terminal_ ? Line() : Line() + "\n");
        }
    }

    // Owned by the caller, who has to keep it alive until Stop has returned.
    const generation::Counters& counters_;
    const bool terminal_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // Guards done_.
    std::mutex lock_;
    // Cuts the wait short when Stop is called, so that stopping doesn't last up to a whole period.
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// Returns kTrouble on bad usage or when there is no manifest, kFailed when a manifest was written
// but something was left out, and kSuccess otherwise.
int RunBuild(const std::vector<std::string>& arguments) {
    const Arguments parsed = ParseArguments("build", arguments);
    // Tested before the error: "--help --bogus" shows the help, while "--bogus --help" reports the
    // option, since parsing ends at the first mistake.
    if (parsed.help) {
        Print(BuildHelp());
        return kSuccess;
    }
    if (!parsed.error.empty()) {
        PrintError(parsed.error);
        return kTrouble;
    }
    if (parsed.positional.size() != 2) {
        PrintError("patchset build: expected CLIENT_DIR and SAVE_DIR (see patchset build --help)");
        return kTrouble;
    }
    const std::filesystem::path client = platform::PathFromUtf8(parsed.positional[0]);
    const std::filesystem::path save = platform::PathFromUtf8(parsed.positional[1]);
    std::error_code ec;
    // The overload with an error code doesn't throw; a path that can't be examined is reported as
    // no folder.
    if (!std::filesystem::is_directory(client, ec)) {
        PrintError("patchset build: CLIENT_DIR " + parsed.positional[0] + " is not a folder");
        return kTrouble;
    }
    // Has to come before MakeFolders, or a refused run would already have left a new folder inside
    // the client.
    if (Inside(save, client)) {
        PrintError(
            "patchset build: SAVE_DIR lies inside CLIENT_DIR; the patch set would publish itself");
        return kTrouble;
    }
    if (Status made = platform::MakeFolders(save, 0755); !made) {
        PrintError("patchset build: cannot make SAVE_DIR: " + made.error());
        return kTrouble;
    }

    generation::Counters counters;
    generation::Job job;
    job.clientFolder = client;
    job.saveFolder = save;
    job.workers = parsed.jobs;
    job.counters = &counters;
    job.mirrors = parsed.mirrors;
    // The hook below captures this lock and the list by reference, so both are declared ahead of
    // it and outlive the Generate call.
    std::mutex problemsLock;
    std::vector<std::string> unreadable;  // guarded by problemsLock
    generation::Hooks hooks;
    hooks.countError = [&](const std::string& path, const std::string& error) {
        std::lock_guard hold(problemsLock);
        unreadable.push_back("patchset build: cannot read " + path + ": " + error);
    };

    ProgressDisplay progress(counters);
    const generation::Outcome outcome = generation::Generate(job, hooks);
    // Stopped before the summary, or the bar would be redrawn between its lines.
    progress.Stop();

    const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
    // Stays empty when nothing was read, which avoids a division by zero. 200 bytes in and 150 out
    // give " (75.0%)".
    char ratio[32] = "";
    if (outcome.bytesIn > 0) {
        std::snprintf(
            ratio, sizeof ratio, " (%.1f%%)",
            100.0 * static_cast<double>(outcome.bytesOut) / static_cast<double>(outcome.bytesIn));
    }
    Print("published " + std::to_string(outcome.rows.size()) + " of " +
          std::to_string(outcome.totalFiles) + " files: " + SizeText(outcome.bytesIn) + " in, " +
          SizeText(outcome.bytesOut) + " out" + ratio + ", " + ElapsedText(outcome.elapsed) + ", " +
          SizeText(static_cast<std::uint64_t>(
              seconds > 0 ? static_cast<double>(outcome.bytesIn) / seconds : 0)) +
          "/s\n");

    if (outcome.packs > 0) {
        Print("packs: " + std::to_string(outcome.packs) + " of the small files, " +
              SizeText(outcome.packBytes) + " (" + std::to_string(outcome.packBytes) + " bytes)\n");
    }
    // Only reported: a pack error alone doesn't change the exit status.
    if (!outcome.packError.ok()) {
        PrintError(
            "patchset build: a pack could not be written; the files from there on are "
            "left unpacked: " +
            outcome.packError.error());
    }
    // Read without the lock, which relies on no countError call coming after Generate has
    // returned.
    for (const std::string& line : unreadable) {
        PrintError(line);
    }
    for (const generation::FailedFile& failed : outcome.failed) {
        PrintError("failed: " + failed.Rel + ": " + failed.Error);
    }
    // Tested ahead of the walk and the failed files, because a missing manifest outranks them in
    // the exit status.
    if (!outcome.manifest) {
        PrintError("patchset build: no manifest written: " + outcome.manifest.error());
        return kTrouble;
    }
    Print("manifest: " + platform::Utf8(save / "client.db") + " (" +
          std::to_string(outcome.rows.size()) + " rows)\n");
    // The manifest exists at this point but may lack files the walk didn't reach, so the run
    // doesn't count as a success.
    if (!outcome.walk.ok()) {
        PrintError("patchset build: the client folder was not read to its end: " +
                   outcome.walk.error());
        return kFailed;
    }
    return outcome.failed.empty() && unreadable.empty() ? kSuccess : kFailed;
}

}  // namespace patchset_tool
