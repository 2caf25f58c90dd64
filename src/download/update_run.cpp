// One update run: the request, the manifest, the check of every local file the
// manifest names on one worker per logical processor, the download phase, and
// the outcome.
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "download/signed_patch_set.h"
#include "download/transfer.h"
#include "files/files.h"
#include "main/log.h"
#include "platform/paths.h"
#include "platform/processors.h"

namespace download {
namespace {

constexpr int kParallelDownloads = 5;

// Holds the admission of a run until its very end, so no other request can
// reset the state it still uses. The run's last word (its final event or
// error reply) goes out only after the admission is given back: a page that
// starts the next run as soon as it hears the end of this one is never
// refused.
class AdmittedRun {
  public:
    AdmittedRun() = default;
    AdmittedRun(const AdmittedRun&) = delete;
    AdmittedRun& operator=(const AdmittedRun&) = delete;
    ~AdmittedRun() {
        EndRun();
        if (lastIsError_) {
            PublishError(lastWord_);
        } else if (!lastWord_.empty()) {
            addEventNotification(std::move(lastWord_));
        }
    }
    void EndWithEvent(std::string message) { lastWord_ = std::move(message); }
    void EndWithError(std::string message) {
        lastWord_ = std::move(message);
        lastIsError_ = true;
    }

  private:
    std::string lastWord_;
    bool lastIsError_ = false;
};

// The files that differ, as the check workers find them.
class FetchList {
  public:
    void Add(FileInfo file) {
        std::lock_guard<std::mutex> hold(lock_);
        files_.push_back(std::move(file));
    }
    // Only once every worker has ended.
    std::vector<FileInfo> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(files_);
    }

  private:
    // Guards files_.
    std::mutex lock_;
    std::vector<FileInfo> files_;
};

void CheckRow(const dbClientInfo& row, const std::optional<std::string>& downloadPath,
              const Data& server, FetchList& fetch) {
    countOne();
    PublishStatus(Delivery::throttled);
    if (!downloadPath) {
        logging::Linef("an unsafe manifest row is skipped: %q", row.File);
    } else if (!comparisonHash(platform::PathFromUtf8(*downloadPath), row.Hash)) {
        fetch.Add(FileInfo{row.File, RowLink(server, row.File), *downloadPath, row.Size, row.Hash,
                           row.Sha256});
    }
    PublishStatus(Delivery::throttled);
}

// Checks the rows in order on as many workers as there are logical processors;
// a stop lets no further row begin.
std::vector<FileInfo> CheckPhase(const std::vector<dbClientInfo>& rows,
                                 const std::vector<std::optional<std::string>>& downloadPaths,
                                 const Data& server) {
    FetchList fetch;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            if (stopRequested()) {
                return;
            }
            const std::size_t index = next++;
            if (index >= rows.size()) {
                return;
            }
            try {
                CheckRow(rows[index], downloadPaths[index], server, fetch);
            } catch (const std::exception& error) {
                // Left out of this run; the next run checks it again.
                logging::Linef("checking %q failed: %s", rows[index].File, error.what());
            }
        }
    };
    const std::size_t count =
        std::min<std::size_t>(rows.size(), std::max(1u, platform::LogicalProcessorCount()));
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return fetch.Take();
}

// A run that went through: the folder is in line with the manifest. Only
// now is a signed patch set's sequence recorded: a run that ends early leaves
// the folder partly at the old patch set, and an older one that reaches the
// launcher then (a lagging mirror) may still bring it back in line.
void RecordSuccess(std::int64_t folderID, const Data& server, const CheckedManifest& checked) {
    if (Status stored = files::SuccessUpdateSaveHashServer(folderID, checked.manifest.hash);
        !stored) {
        logging::Line(stored.error());
    }
    if (checked.sequence) {
        if (Status stored = files::StoreAppliedSequence(server.List, *checked.sequence); !stored) {
            logging::Line(stored.error());
        }
    }
}

}  // namespace

void Start(std::string message) {
    startWith(std::move(message), signature::PatchSetKeys());
}

void startWith(std::string message, const signature::KeySet& patchSetKeys) {
    logging::Line("Запрос на обновление...");
    if (!BeginRun()) {
        PublishError("Уже идет загрузка");
        logging::Line("уже идет загрузка");
        return;
    }
    AdmittedRun admitted;
    resetForRun();
    logging::Line(message);

    updateLinker request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    if (request.UpdateDirID == 0) {
        setStatus(kFailed);
        admitted.EndWithError("Не выбрана папка игры");
        return;
    }
    const Result<files::ClientChronicleSave> folder = files::GetDirID(request.UpdateDirID);
    if (!folder) {
        setStatus(kFailed);
        return;
    }
    if (!request.List.empty()) {
        config::RememberGateway(request.List);
    }
    const Data server = resolveServer(request);
    if (!server.Enabled) {
        setStatus(kFailed);
        admitted.EndWithError("Сервер не имеет разрешения на использование лаунчера");
        return;
    }

    setStatus(kChecking);
    const fetch::Options options = TransferOptions();
    const Result<CheckedManifest> checked =
        fetchCheckedManifest(server.List, patchSetKeys, options);
    if (!checked) {
        setStatus(kFailed);
        admitted.EndWithError(checked.error());
        return;
    }
    addEventNotification("Начало обновления");
    setStatus(kManifestRead);

    // The manifest address is asked once more; only whether it answers matters.
    const Result<platform::HttpHead> again = platform::HttpGet(
        server.List, [](const platform::HttpHead&) { return false; },
        [](std::string_view) { return false; }, options.http);
    if (!again) {
        setStatus(kFailed);
        logging::Line(again.error());
        admitted.EndWithError("Сервер не имеет разрешения на использование лаунчера");
        return;
    }

    const std::vector<dbClientInfo>& rows = checked->manifest.rows;
    const std::vector<std::optional<std::string>> downloadPaths =
        patchset::DownloadPaths(folder->Dir, rows);
    {
        std::vector<LeftoverTarget> targets;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (downloadPaths[i]) {
                targets.push_back(
                    {*downloadPaths[i], PartialTag(RowLink(server, rows[i].File), rows[i].Hash)});
            }
        }
        RemoveLeftovers(targets);
    }
    startPhase(static_cast<std::int64_t>(rows.size()));
    addEventNotification("Подсчет необходимых файлов для обновления");
    setStatus(kChecking);

    const std::vector<FileInfo> toFetch = CheckPhase(rows, downloadPaths, server);
    {
        // A file found in place needs no partial download of it any more (a
        // launcher killed after the unpacking left one behind).
        std::set<std::string> fetching;
        for (const FileInfo& file : toFetch) {
            fetching.insert(file.Save);
        }
        std::vector<LeftoverTarget> inPlace;
        for (const std::optional<std::string>& path : downloadPaths) {
            if (path && !fetching.contains(*path)) {
                inPlace.push_back({*path, ""});
            }
        }
        RemoveLeftovers(inPlace);
    }
    if (toFetch.empty()) {
        setStatus(kFinished);
        if (stopRequested()) {
            admitted.EndWithEvent("Загрузка принудительно остановлена");
            return;
        }
        RecordSuccess(folder->ID, server, *checked);
        logging::Line("Все файлы на месте");
        admitted.EndWithEvent("Все файлы на месте");
        return;
    }

    addEventNotification(logging::Sprintf("Необходимо обновить %d файлов", {toFetch.size()}));
    if (std::optional<std::string> shortage = DiskSpaceShortage(folder->Dir, toFetch)) {
        setStatus(kFailed);
        admitted.EndWithEvent(std::move(*shortage));
        return;
    }
    startPhase(static_cast<std::int64_t>(toFetch.size()));
    setStatus(kIdle);
    PublishStatusFromTask(Delivery::throttled);
    setStatus(kDownloading);
    const std::size_t failed = downloadFile(toFetch, kParallelDownloads);
    if (stopRequested()) {
        admitted.EndWithEvent("Загрузка принудительно остановлена");
        return;
    }
    setStatus(kFinished);
    if (failed > 0) {
        admitted.EndWithEvent(logging::Sprintf(
            "Обновление завершено с ошибками, не удалось обновить файлов: %d", {failed}));
        return;
    }
    RecordSuccess(folder->ID, server, *checked);
    admitted.EndWithEvent("Обновление успешно завершено");
}

}  // namespace download
