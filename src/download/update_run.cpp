// One update run: the request, the manifest, the check of every local file the
// manifest names on one worker per logical processor, the download phase, and
// the outcome.
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_state.h"
#include "download/transfer.h"
#include "files/files.h"
#include "main/log.h"
#include "platform/paths.h"
#include "platform/processors.h"

namespace download {
namespace {

constexpr int kParallelDownloads = 5;

// Holds the admission of a run until its very end, so no other request can
// reset the state it still uses.
class AdmittedRun {
  public:
    ~AdmittedRun() { EndRun(); }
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

void CheckRow(const dbClientInfo& row, const std::string& clientDir, const Data& server,
              FetchList& fetch) {
    countOne();
    PublishStatus(Delivery::throttled);
    const std::optional<std::string> downloadPath = DownloadPath(clientDir, row.file);
    if (!downloadPath) {
        logging::Linef("a manifest row outside the client folder is skipped: %q", row.file);
    } else if (!comparisonHash(platform::PathFromUtf8(*downloadPath), row.hash)) {
        fetch.Add(FileInfo{row.file, RowLink(server, row.file), *downloadPath, row.size, row.hash});
    }
    PublishStatus(Delivery::throttled);
}

// Checks the rows in order on as many workers as there are logical processors;
// a stop lets no further row begin.
std::vector<FileInfo> CheckPhase(const std::vector<dbClientInfo>& rows, const std::string& dir,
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
                CheckRow(rows[index], dir, server, fetch);
            } catch (const std::exception& error) {
                // Left out of this run; the next run checks it again.
                logging::Linef("checking %q failed: %s", rows[index].file, error.what());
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

void StoreManifestHash(std::int64_t folderID, const std::string& manifestHash) {
    if (Status stored = files::SuccessUpdateSaveHashServer(folderID, manifestHash); !stored) {
        logging::Line(stored.error());
    }
}

}  // namespace

void Start(std::string message) {
    logging::Line("Запрос на обновление...");
    if (!BeginRun()) {
        PublishError("Уже идет загрузка");
        logging::Line("уже идет загрузка");
        return;
    }
    const AdmittedRun admitted;
    resetForRun();
    logging::Line(message);

    updateLinker request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    if (request.UpdateDirID == 0) {
        PublishError("Не выбрана папка игры");
        setStatus(kFailed);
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
        PublishError("Сервер не имеет разрешения на использование лаунчера");
        setStatus(kFailed);
        return;
    }

    setStatus(kChecking);
    const platform::HttpOptions options = TransferOptions();
    const std::string manifestHash = hashDBFile(server.List, options);
    if (manifestHash.empty()) {
        PublishError("Не удалось получить список файлов");
        setStatus(kFailed);
        return;
    }
    addEventNotification("Начало обновления");
    setStatus(kManifestRead);

    // The manifest address is asked once more; only whether it answers matters.
    const Result<platform::HttpHead> again = platform::HttpGet(
        server.List, [](const platform::HttpHead&) { return false; },
        [](std::string_view) { return false; }, options);
    if (!again) {
        PublishError("Сервер не имеет разрешения на использование лаунчера");
        setStatus(kFailed);
        logging::Line(again.error());
        return;
    }

    const std::vector<dbClientInfo> rows = readDB();
    {
        std::vector<std::string> targets;
        for (const dbClientInfo& row : rows) {
            if (std::optional<std::string> path = DownloadPath(folder->Dir, row.file)) {
                targets.push_back(std::move(*path));
            }
        }
        RemoveLeftovers(targets);
    }
    startPhase(static_cast<std::int64_t>(rows.size()));
    addEventNotification("Подсчет необходимых файлов для обновления");
    setStatus(kChecking);

    const std::vector<FileInfo> toFetch = CheckPhase(rows, folder->Dir, server);
    if (toFetch.empty()) {
        setStatus(kFinished);
        if (stopRequested()) {
            addEventNotification("Загрузка принудительно остановлена");
            return;
        }
        StoreManifestHash(folder->ID, manifestHash);
        addEventNotification("Все файлы на месте");
        logging::Line("Все файлы на месте");
        return;
    }

    addEventNotification(logging::Sprintf("Необходимо обновить %d файлов", {toFetch.size()}));
    startPhase(static_cast<std::int64_t>(toFetch.size()));
    setStatus(kIdle);
    PublishStatusFromTask(Delivery::throttled);
    setStatus(kDownloading);
    const std::size_t failed = downloadFile(toFetch, kParallelDownloads);
    if (stopRequested()) {
        addEventNotification("Загрузка принудительно остановлена");
        return;
    }
    setStatus(kFinished);
    if (failed > 0) {
        addEventNotification(logging::Sprintf(
            "Обновление завершено с ошибками, не удалось обновить файлов: %d", {failed}));
        return;
    }
    StoreManifestHash(folder->ID, manifestHash);
    addEventNotification("Обновление успешно завершено");
}

}  // namespace download
