// One update run: the request, the manifest, the check of every local file the
// manifest names on one worker per logical processor, the download phase, and
// the outcome.
#include <algorithm>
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
#include "log/log.h"
#include "platform/paths.h"
#include "platform/processors.h"
#include "tasks/tasks.h"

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

// The rows whose files differ, as row numbers in the order the check
// workers find them.
class FetchList {
  public:
    void Add(std::uint32_t row) {
        std::lock_guard<std::mutex> hold(lock_);
        rows_.push_back(row);
    }
    // Only once every worker has ended.
    std::vector<std::uint32_t> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(rows_);
    }

  private:
    // Guards rows_.
    std::mutex lock_;
    std::vector<std::uint32_t> rows_;
};

// Files at least this large are checked first, largest first: on a cold
// disk a big file begun last would be read on its own while every other
// worker is idle.
constexpr std::int64_t kBigFile = 1 << 20;

// The order in which the rows are checked: the big files by size, largest
// first, then the others in manifest order.
std::vector<std::uint32_t> CheckOrder(const patchset::ManifestRows& rows) {
    std::vector<std::uint32_t> order(rows.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto big = std::stable_partition(
        order.begin(), order.end(), [&](std::uint32_t row) { return rows[row].Size >= kBigFile; });
    std::stable_sort(order.begin(), big,
                     [&](std::uint32_t a, std::uint32_t b) { return rows[a].Size > rows[b].Size; });
    return order;
}

struct CheckInput {
    const patchset::ManifestRows& rows;
    const std::vector<bool>& aliasing;  // rows that alias another: skipped
    const std::string& clientFolder;
    const Data& server;
};

void CheckRow(const CheckInput& input, std::uint32_t index, patchset::BlockReader& reader,
              FetchList& fetch) {
    const dbClientInfo row = input.rows[index];
    countOne();
    PublishStatus(Delivery::throttled);
    const std::optional<std::string> downloadPath =
        input.aliasing[index] ? std::nullopt : patchset::DownloadPath(input.clientFolder, row.File);
    if (!downloadPath) {
        logging::Linef("an unsafe manifest row is skipped: %q", row.File);
    } else if (!comparisonHash(reader, platform::PathFromUtf8(*downloadPath), row.Hash)) {
        fetch.Add(index);
    }
    PublishStatus(Delivery::throttled);
}

// Checks the rows on as many workers as there are logical processors; a stop
// lets no further row begin. The rows to fetch, in the order found.
std::vector<std::uint32_t> CheckPhase(const CheckInput& input) {
    const std::vector<std::uint32_t> order = CheckOrder(input.rows);
    FetchList fetch;
    tasks::ParallelFor(
        order.size(), platform::LogicalProcessorCount(), stopRequested,
        [] { return patchset::BlockReader(); },
        [&](patchset::BlockReader& reader, std::size_t index) {
            try {
                CheckRow(input, order[index], reader, fetch);
            } catch (const std::exception& error) {
                // Left out of this run; the next run checks it again.
                logging::Linef("checking %q failed: %s", input.rows[order[index]].File,
                               error.what());
            }
        });
    return fetch.Take();
}

// The folder part of a row's file value: rows with the same one lie in the
// same folder.
std::string_view FolderOf(std::string_view file) {
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
}

// Removes what interrupted runs left beside the rows' files, on a task of its
// own while the check runs (it reads folders the check does not need). The
// paths are handed over a batch of whole folders at a time, so that only a
// batch of them is held at once, whatever the size of the client.
class LeftoverSweep {
  public:
    explicit LeftoverSweep(const CheckInput& input)
        : thread_([&input] {
              try {
                  Sweep(input);
              } catch (const std::exception& error) {
                  logging::Linef("removing leftovers failed: %s", error.what());
              }
          }) {}
    LeftoverSweep(const LeftoverSweep&) = delete;
    LeftoverSweep& operator=(const LeftoverSweep&) = delete;
    ~LeftoverSweep() { Wait(); }
    void Wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    static constexpr std::size_t kBatch = 4096;

    static void Sweep(const CheckInput& input) {
        std::vector<std::uint32_t> byFolder(input.rows.size());
        for (std::uint32_t i = 0; i < byFolder.size(); ++i) {
            byFolder[i] = i;
        }
        std::sort(byFolder.begin(), byFolder.end(), [&](std::uint32_t a, std::uint32_t b) {
            return FolderOf(input.rows[a].File) < FolderOf(input.rows[b].File);
        });
        std::vector<LeftoverTarget> batch;
        std::string_view batchFolder;
        for (const std::uint32_t row : byFolder) {
            const std::string_view file = input.rows[row].File;
            if (batch.size() >= kBatch && FolderOf(file) != batchFolder) {
                RemoveLeftovers(batch);
                batch.clear();
            }
            batchFolder = FolderOf(file);
            if (input.aliasing[row]) {
                continue;
            }
            if (std::optional<std::string> path =
                    patchset::DownloadPath(input.clientFolder, file)) {
                // Only a file large enough to be resumed keeps its partial
                // download; a smaller one is fetched again whole.
                const dbClientInfo entry = input.rows[row];
                std::string tag = MayHavePartial(entry.Size)
                                      ? PartialTag(RowLink(input.server, file), entry.Hash)
                                      : std::string();
                batch.push_back({std::move(*path), std::move(tag)});
            }
        }
        RemoveLeftovers(batch);
    }

    std::thread thread_;
};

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

// A file found in place needs no partial download of it any more (a
// launcher killed after the unpacking leaves one behind).
void DropPartialsOfFilesInPlace(const CheckInput& input,
                                const std::vector<std::uint32_t>& toFetch) {
    std::vector<bool> fetching(input.rows.size());
    for (const std::uint32_t row : toFetch) {
        fetching[row] = true;
    }
    for (std::uint32_t row = 0; row < input.rows.size(); ++row) {
        const dbClientInfo file = input.rows[row];
        if (fetching[row] || input.aliasing[row] || !MayHavePartial(file.Size)) {
            continue;
        }
        if (std::optional<std::string> path =
                patchset::DownloadPath(input.clientFolder, file.File)) {
            RemovePartial(RowLink(input.server, file.File), std::string(file.Hash), *path);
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
        setStatus(RunStatus::failed);
        admitted.EndWithError("Не выбрана папка игры");
        return;
    }
    const Result<files::ClientChronicleSave> folder = files::GetDirID(request.UpdateDirID);
    if (!folder) {
        setStatus(RunStatus::failed);
        return;
    }
    if (!request.List.empty()) {
        config::RememberGateway(request.List);
    }
    const Data server = resolveServer(request);
    if (!server.Enabled) {
        setStatus(RunStatus::failed);
        admitted.EndWithError("Сервер не имеет разрешения на использование лаунчера");
        return;
    }

    setStatus(RunStatus::checking);
    const fetch::Options options = TransferOptions();
    const Result<CheckedManifest> checked =
        fetchCheckedManifest(server.List, patchSetKeys, options);
    if (!checked) {
        setStatus(RunStatus::failed);
        admitted.EndWithError(checked.error());
        return;
    }
    addEventNotification("Начало обновления");
    setStatus(RunStatus::manifestRead);

    // The manifest address is asked once more; only whether it answers matters.
    const Result<platform::HttpHead> again = platform::HttpGet(
        server.List, [](const platform::HttpHead&) { return false; },
        [](std::string_view) { return false; }, options.http);
    if (!again) {
        setStatus(RunStatus::failed);
        logging::Line(again.error());
        admitted.EndWithError("Сервер не имеет разрешения на использование лаунчера");
        return;
    }

    const patchset::ManifestRows& rows = checked->manifest.rows;
    const std::vector<bool> aliasing = patchset::AliasingRows(
        folder->Dir, rows.size(), [&](std::size_t row) { return rows[row].File; });
    const CheckInput input{rows, aliasing, folder->Dir, server};
    LeftoverSweep leftovers(input);
    startPhase(static_cast<std::int64_t>(rows.size()));
    addEventNotification("Подсчет необходимых файлов для обновления");
    setStatus(RunStatus::checking);

    const std::vector<std::uint32_t> toFetch = CheckPhase(input);
    leftovers.Wait();
    DropPartialsOfFilesInPlace(input, toFetch);
    if (toFetch.empty()) {
        setStatus(RunStatus::finished);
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
    const patchset::FileDigests& digests = checked->digests;
    const FetchSource files{
        toFetch.size(), [&](std::size_t index) {
            const dbClientInfo row = rows[toFetch[index]];
            std::string file(row.File);
            const auto digest = digests.find(file);
            std::string sha256 = digest == digests.end() ? std::string() : digest->second;
            const bool pieced = patchset::HasGzipSuffix(row.File) &&
                                row.Size > static_cast<std::int64_t>(patchset::kMaxPiece);
            return FileInfo{std::move(file),
                            RowLink(server, row.File),
                            *patchset::DownloadPath(folder->Dir, row.File),
                            row.Size,
                            std::string(row.Hash),
                            std::move(sha256),
                            pieced ? LocalManifestPath() : std::filesystem::path()};
        }};
    if (std::optional<std::string> shortage = DiskSpaceShortage(folder->Dir, files)) {
        setStatus(RunStatus::failed);
        admitted.EndWithEvent(std::move(*shortage));
        return;
    }
    startPhase(static_cast<std::int64_t>(toFetch.size()));
    setStatus(RunStatus::idle);
    PublishStatusFromTask(Delivery::throttled);
    setStatus(RunStatus::downloading);
    const std::size_t failed = downloadFile(files, kParallelDownloads);
    if (stopRequested()) {
        admitted.EndWithEvent("Загрузка принудительно остановлена");
        return;
    }
    setStatus(RunStatus::finished);
    if (failed > 0) {
        admitted.EndWithEvent(logging::Sprintf(
            "Обновление завершено с ошибками, не удалось обновить файлов: %d", {failed}));
        return;
    }
    RecordSuccess(folder->ID, server, *checked);
    admitted.EndWithEvent("Обновление успешно завершено");
}

}  // namespace download
