// One generator run from start to end: count and list, publish, manifest.
#include <chrono>

#include "generation/internal.h"
#include "platform/processors.h"

namespace generation {

unsigned DefaultWorkers() {
    // The processor count is asked for once, on the first call, and that initialisation is
    // thread-safe.
    static const unsigned count = platform::LogicalProcessorCount();
    return count;
}

Outcome Generate(const Job& job, const Hooks& hooks) {
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome;
    WalkResult walked = WalkClientFolder(job.clientFolder, hooks.countError);
    outcome.totalFiles = walked.counted;
    if (job.counters != nullptr) {
        std::uint64_t bytes = 0;
        for (const FoundFile& file : walked.files) {
            bytes += file.size;
        }
        job.counters->bytesListed = bytes;
        job.counters->filesListed = static_cast<std::int64_t>(walked.files.size());
    }
    if (hooks.counted) {
        hooks.counted(walked.counted);
    }
    if (!walked.firstError.ok()) {
        outcome.walk = walked.firstError;
        if (hooks.walkError) {
            hooks.walkError(walked.firstError.error());
        }
    }
    const unsigned workers = job.workers != 0 ? job.workers : DefaultWorkers();
    PublishResult published = PublishFiles(job, std::move(walked.files), workers, hooks);
    outcome.rows = std::move(published.rows);
    outcome.failed = std::move(published.failed);
    outcome.bytesIn = published.bytesIn;
    outcome.bytesOut = published.bytesOut;
    outcome.packs = published.packs;
    outcome.packBytes = published.packBytes;
    outcome.packError = published.packError;
    outcome.stopped = job.stop != nullptr && job.stop->load();
    if (!outcome.stopped) {
        outcome.manifest = WriteManifest(job.saveFolder, outcome.rows, job.mirrors);
    }
    outcome.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    return outcome;
}

}  // namespace generation
