// The download phase and the task of one file.
#include "download/transfer.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "config/config.h"
#include "download/run_state.h"
#include "fetch/paced_transport.h"
#include "fetch/rate_limit.h"
#include "game/game.h"
#include "log/log.h"
#include "patchset/patchset.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace download {
namespace {

struct TransferSettings {
    // Guards options.
    std::mutex lock;
    fetch::Options options;
};

TransferSettings& Settings() {
    static TransferSettings settings;
    return settings;
}

void ReportTooLarge(const FileInfo& file, std::string_view why) {
    logging::Linef("Error: %s: %s", file.Name, why);
    addEventNotification("Файл больше ожидаемого: " + file.Name);
}

void ReportCorrupt(const FileInfo& file, const std::string& why) {
    logging::Line(why);
    addEventNotification("Файл повреждён при загрузке: " + file.Name);
}

// Keeps a download in the in-flight list for as long as its task works on it.
class InFlight {
  public:
    InFlight(const FileInfo& file) : uid_(addDownload(file.Name, file.Size)) {}
    ~InFlight() { releaseDownload(uid_); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    std::int64_t uid() const { return uid_; }

  private:
    std::int64_t uid_;
};

// Fetches the file into its partial file; true when that went through. Each
// way it can end is told here, once, after every retry; the fetch has kept
// or dropped the partial file as its end allows.
bool FetchInto(const FileInfo& file, PartialFile& partial) {
    // The body of a verbatim entry is the file itself, that of a compressed
    // one its gzip stream: both stay within the row's size limit.
    fetch::Options options = PacedTransferOptions();
    options.limit = patchset::SizeLimit(file.Size);
    std::optional<fetch::HostChoice> choice;
    if (file.Hosts != nullptr) {
        choice.emplace(*file.Hosts,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size, 0)));
    }
    const fetch::Fetched fetched = FetchPausable(
        [&] { return FetchPublished(file, choice ? &*choice : nullptr, partial, options); },
        [&partial] { return partial.Open(); });
    switch (fetched.outcome) {
        case fetch::Outcome::done:
            return true;
        case fetch::Outcome::noAnswer:
            logging::Linef("Error 2: %s", fetched.error);
            addEventNotification("Не удалось скачать " + file.Name);
            return false;
        case fetch::Outcome::refused:
            PublishError("Произошла ошибка загрузки файла");
            logging::Linef("Error 3: Status code %d\n", fetched.status);
            addEventNotification(logging::Sprintf(
                "Ошибка обновления: При попытке скачать файл %s был получен StatusCode %d",
                {file.Link, fetched.status}));
            setStatus(RunStatus::failed);
            requestStop();
            return false;
        case fetch::Outcome::tooLarge:
            ReportTooLarge(file, fetched.error);
            return false;
        case fetch::Outcome::corrupt:
            ReportCorrupt(file, fetched.error);
            return false;
        case fetch::Outcome::writeFailed:
        case fetch::Outcome::overBudget:
        case fetch::Outcome::cut:
        case fetch::Outcome::stopped:
        case fetch::Outcome::wholeAnswer:  // only to a window, which this fetch doesn't ask for
            logging::Linef("Error: %s", fetched.error.empty() ? "stopped" : fetched.error);
            addEventNotification("Загрузка прервалась: " + file.Name);
            return false;
    }
    return false;
}

// A file whose old copy another program holds open: it fails for this run,
// fetched no further.
void ReportHeld(const FileInfo& file, std::string_view why) {
    logging::Linef("Error: %s", why);
    addEventNotification("Файл занят другой программой: " + file.Name);
}

// A file whose new bytes could not take the old one's place.
void ReportNotReplaced(const FileInfo& file, const Status& why) {
    if (why.kind() == ErrorKind::inUse) {
        ReportHeld(file, why.error());
        return;
    }
    logging::Linef("Error: %s", why.error());
    addEventNotification("Не удалось записать " + file.Name);
}

// A compressed entry, fetched and unpacked (or not) by its partial file: the
// outcome told, the compressed file kept in the archive or removed. Nothing
// but the checked output reaches the client folder.
bool PlaceUnpacked(const FileInfo& file, PartialFile& partial) {
    const Unpacked& unpacked = partial.unpacked();
    switch (unpacked.failedAt) {
        case UnpackStep::done:
            break;
        case UnpackStep::tooLarge:
            partial.Discard();
            ReportTooLarge(file, unpacked.error);
            return false;
        case UnpackStep::corrupt:
        case UnpackStep::unpack:
            partial.Discard();
            ReportCorrupt(file, unpacked.error);
            return false;
        case UnpackStep::replaceTarget:
            if (unpacked.kind == ErrorKind::inUse) {
                partial.Discard();
                ReportHeld(file, unpacked.error);
                return false;
            }
            [[fallthrough]];
        case UnpackStep::openSource:
        case UnpackStep::createTarget:
            partial.Discard();
            logging::Line(unpacked.error);
            addEventNotification("Не удалось распаковать " + file.Name);
            return false;
    }
    if (config::IsClientFilesArchive() && TakesPartInArchive(file.Hash)) {
        if (Status committed = partial.Commit(); committed) {
            keepPatchArchive(file);
            return true;
        }
    }
    partial.Discard();
    return true;
}

// True when the file is in place.
bool FileTask(const FileInfo& file) {
    if (!WaitWhilePaused()) {
        return false;
    }
    switch (isFileInArchive(file)) {
        case ArchiveLookup::placed:
            skipBytes(file.Size);
            countOne();
            PublishStatus(Delivery::throttled);
            return true;
        case ArchiveLookup::failed:
            addEventNotification("Не удалось записать " + file.Name);
            return false;
        case ArchiveLookup::absent:
            break;
    }

    const InFlight entry(file);
    const std::filesystem::path downloadPath = platform::PathFromUtf8(file.Save);
    if (Status made = platform::MakeFolders(downloadPath.parent_path(), 0777); !made) {
        logging::Line(made.error());
        addEventNotification("Не удалось создать папку для " + file.Name);
        return false;
    }
    const DeltaResult delta = FetchChangedPieces(file, entry.uid());
    switch (delta.outcome) {
        case DeltaOutcome::placed:
            countOne();
            PublishStatus(Delivery::throttled);
            return true;
        case DeltaOutcome::stopped:
            logging::Line("Error: stopped");
            addEventNotification("Загрузка прервалась: " + file.Name);
            return false;
        case DeltaOutcome::notReplaced:
            ReportNotReplaced(file, delta.error);
            return false;
        case DeltaOutcome::notTaken:
            break;
    }
    PartialFile partial(file, entry.uid());
    if (Status opened = partial.Open(); !opened) {
        logging::Linef("Error 1: %s", opened.error());
        addEventNotification("Не удалось записать " + file.Name);
        return false;
    }
    if (!FetchInto(file, partial)) {
        return false;
    }
    countOne();
    PublishStatus(Delivery::throttled);
    if (patchset::HasGzipSuffix(file.Save)) {
        return PlaceUnpacked(file, partial);
    }
    if (Status committed = partial.Commit(); !committed) {
        partial.Discard();
        ReportNotReplaced(file, committed);
        return false;
    }
    return true;
}

// A file task whose failure, of whatever kind, stays that file's failure.
bool GuardedFileTask(const FileInfo& file) {
    try {
        return FileTask(file);
    } catch (const std::exception& error) {
        logging::Linef("Error: %s", error.what());
    } catch (...) {
        logging::Line("Error: unknown failure");
    }
    addEventNotification("Загрузка прервалась: " + file.Name);
    return false;
}

}  // namespace

std::uint64_t SpeedLimitNow() {
    const config::SpeedLimits limits = config::DownloadSpeedLimits();
    std::uint32_t kib = limits.always;
    if (limits.whilePlaying > 0 && game::IsPlaying()) {
        kib = kib == 0 ? limits.whilePlaying : std::min(kib, limits.whilePlaying);
    }
    return std::uint64_t{kib} * 1024;
}

fetch::RateLimit& SpeedLimit() {
    static fetch::RateLimit bucket(fetch::SteadyClock(), SpeedLimitNow);
    return bucket;
}

fetch::Options PacedTransferOptions() {
    SpeedLimit().Reread();
    fetch::Options options = TransferOptions();
    options.stop = stopOrPauseRequested;
    std::shared_ptr<fetch::Transport> inner =
        options.transport ? options.transport : fetch::HttpTransport();
    options.transport = std::make_shared<fetch::PacedTransport>(
        std::move(inner), SpeedLimit(),
        [](std::size_t bytes) { countReceivedBytes(static_cast<std::int64_t>(bytes)); });
    return options;
}

fetch::Fetched FetchPausable(const std::function<fetch::Fetched()>& fetchOnce,
                             const std::function<Status()>& reopen) {
    for (;;) {
        fetch::Fetched fetched = fetchOnce();
        // A pause ends the fetch with what the sink kept; the resume goes on from there.
        if (fetched.outcome != fetch::Outcome::stopped || !WaitWhilePaused()) {
            return fetched;
        }
        if (reopen) {
            if (Status reopened = reopen(); !reopened) {
                fetched.outcome = fetch::Outcome::writeFailed;
                fetched.error = reopened.error();
                return fetched;
            }
        }
    }
}

fetch::Options TransferOptions() {
    TransferSettings& settings = Settings();
    std::lock_guard<std::mutex> hold(settings.lock);
    return settings.options;
}

void SetTransferOptions(const fetch::Options& options) {
    TransferSettings& settings = Settings();
    std::lock_guard<std::mutex> hold(settings.lock);
    settings.options = options;
}

std::size_t downloadFile(const FetchSource& files, int parallel) {
    PublishStatusFromTask(Delivery::throttled);
    // The slots: `parallel` threads, each taking the next file in list order
    // as soon as its previous one is done.
    std::atomic<std::size_t> failed{0};
    if (files.packs != nullptr && !files.packs->empty()) {
        failed = RunTransfers(files, static_cast<unsigned>(std::max(parallel, 1)), GuardedFileTask);
    } else {
        tasks::ParallelFor(files.count, static_cast<unsigned>(std::max(parallel, 1)), stopRequested,
                           [&](std::size_t index) {
                               if (!GuardedFileTask(files.fileAt(index))) {
                                   ++failed;
                               }
                           });
    }
    endDownloadBytes();
    setStatus(RunStatus::finished);
    PublishStatus(Delivery::forced);
    return failed;
}

}  // namespace download
