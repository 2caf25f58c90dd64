// One update run: the request, the manifest, the check of every local file the
// manifest names on one worker per logical processor, the download phase, and
// the outcome.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "download/download.h"
#include "download/manifest.h"
#include "download/run_hosts.h"
#include "download/run_state.h"
#include "download/signed_patch_set.h"
#include "download/transfer.h"
#include "files/files.h"
#include "log/log.h"
#include "platform/files.h"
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

// How a run ended, which is all its end is decided from.
enum class EndKind {
    inLine,       // the folder is in line with the manifest: recorded as such
    withErrors,   // files or rows not brought in line, `failed` of them
    stopped,      // a stop, from the page or from a refusal of the server
    refused,      // the request, the server or the patch set refused: an error reply
    failedEvent,  // the run can't go on (too little space): an event
    unread,       // a request that doesn't read: nothing said, the status left
    broken,       // an exception out of the run
};
struct RunEnding {
    EndKind kind;
    std::string message;  // the reply or the event
    std::size_t failed = 0;
    std::function<void()> record = {};  // for `inLine`: stores the manifest hash and sequence
};

// The rows whose files differ, as row numbers in the order the check
// workers find them, and the number of rows that could not be checked.
class FetchList {
  public:
    void Add(std::uint32_t row) {
        std::lock_guard<std::mutex> hold(lock_);
        rows_.push_back(row);
    }
    void Skip() { ++skipped_; }
    // Only once every worker has ended.
    std::vector<std::uint32_t> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(rows_);
    }
    std::size_t skipped() const { return skipped_; }

  private:
    std::atomic<std::size_t> skipped_{0};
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
        // Its file is not brought in line: the run can't end in success.
        logging::Linef("an unsafe manifest row is skipped: %q", row.File);
        fetch.Skip();
    } else if (!comparisonHash(reader, platform::PathFromUtf8(*downloadPath), row.Hash)) {
        fetch.Add(index);
    }
    PublishStatus(Delivery::throttled);
}

struct Checked {
    std::vector<std::uint32_t> toFetch;  // in the order found
    std::size_t skipped = 0;             // unsafe, aliasing or unreadable rows
};

// Checks the rows on as many workers as there are logical processors; a stop
// lets no further row begin.
Checked CheckPhase(const CheckInput& input) {
    const std::vector<std::uint32_t> order = CheckOrder(input.rows);
    FetchList fetch;
    tasks::ParallelFor(
        order.size(), platform::LogicalProcessorCount(), stopRequested,
        [] { return patchset::BlockReader(); },
        [&](patchset::BlockReader& reader, std::size_t index) {
            // A pause lets no further row begin until the resume.
            if (!WaitWhilePaused()) {
                return;
            }
            try {
                CheckRow(input, order[index], reader, fetch);
            } catch (const std::exception& error) {
                // Left out of this run, which therefore fails; the next run
                // checks it again.
                logging::Linef("checking %q failed: %s", input.rows[order[index]].File,
                               error.what());
                fetch.Skip();
            }
        });
    return {fetch.Take(), fetch.skipped()};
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
    // On the caller's thread when no thread can be started for it.
    explicit LeftoverSweep(const CheckInput& input) {
        const auto sweep = [&input] {
            try {
                Sweep(input);
            } catch (const std::exception& error) {
                logging::Linef("removing leftovers failed: %s", error.what());
            }
        };
        try {
            thread_ = std::thread(sweep);
        } catch (const std::system_error& error) {
            logging::Linef("no thread for removing leftovers: %s", error.what());
            sweep();
        }
    }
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
            if (stopRequested()) {
                return;
            }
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
// launcher then (a lagging mirror) may still bring it back in line. The
// mirrors the run could use are remembered with the sequence: where the next
// run looks for the manifest when its address fails. Holds its own copies: it
// is used after the run's locals are gone.
struct SuccessRecord {
    std::int64_t folderID = 0;
    std::string clientFolder;
    std::string manifestHash;
    std::optional<std::int64_t> sequence;
    files::SequenceScope scope;
    std::string list;  // the manifest address the mirrors are kept for
    std::vector<files::AppliedMirror> mirrors;

    void operator()() const {
        // What the run replaced is on the disk before the record says it is
        // there; without that, no record: the next run checks the folder whole.
        if (Status synced = platform::SyncFileSystemOf(platform::PathFromUtf8(clientFolder));
            !synced) {
            logging::Line(synced.error());
            return;
        }
        if (Status stored = files::SuccessUpdateSaveHashServer(folderID, manifestHash); !stored) {
            logging::Line(stored.error());
        }
        if (sequence) {
            // The address's count, and the set's when one is named.
            if (Status stored = files::StoreAppliedSequence({scope.list}, *sequence); !stored) {
                logging::Line(stored.error());
            }
            if (!scope.set.empty()) {
                if (Status stored = files::StoreAppliedSequence(scope, *sequence); !stored) {
                    logging::Line(stored.error());
                }
            }
            // Logged where it fails; the run went through all the same.
            (void)files::StoreAppliedMirrors(list, mirrors);
        }
    }
};

// The hosts of the run: the storage address and the manifest's mirrors. A
// table of mirrors that doesn't hold leaves the storage address alone.
std::vector<HostAddress> RunHosts(const Data& server) {
    Result<std::vector<patchset::Mirror>> mirrors = patchset::ReadMirrors(LocalManifestPath());
    if (!mirrors) {
        logging::Line("the manifest's mirrors are not used: " + mirrors.error());
        return HostsForRun(server.Storage, {});
    }
    return HostsForRun(server.Storage, *mirrors);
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

RunEnding Ended(EndKind kind, std::string message = {}, std::size_t failed = 0) {
    return RunEnding{kind, std::move(message), failed, {}};
}

RunEnding WithErrors(std::size_t failed) {
    return Ended(EndKind::withErrors,
                 logging::Sprintf("Обновление завершено с ошибками, не удалось обновить файлов: %d",
                                  {failed}),
                 failed);
}

// A run from its request to its outcome; says nothing of its end itself.
RunEnding RunUpdate(const std::string& message, const signature::KeySet& patchSetKeys) {
    logging::Line(message);
    updateLinker request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return Ended(EndKind::unread);
    }
    if (request.UpdateDirID == 0) {
        return Ended(EndKind::refused, "Не выбрана папка игры");
    }
    const Result<files::ClientChronicleSave> folder = files::GetDirID(request.UpdateDirID);
    if (!folder) {
        return Ended(EndKind::refused);
    }
    if (!request.List.empty()) {
        config::RememberGateway(request.List);
    }
    const Data server = resolveServer(request);
    if (!server.Enabled) {
        return Ended(EndKind::refused, "Сервер не имеет разрешения на использование лаунчера");
    }

    setStatus(RunStatus::checking);
    fetch::Options options = TransferOptions();
    options.stop = stopRequested;
    // A cache on the way revalidates the manifest and its signature instead
    // of handing out the copy it kept.
    fetch::Options manifestOptions = options;
    manifestOptions.http.revalidate = true;
    std::string manifestAddress;
    const Result<CheckedManifest> checked =
        fetchManifestOrMirrorCopy(server.List, patchSetKeys, manifestOptions, manifestAddress);
    if (!checked) {
        return Ended(EndKind::refused, checked.error());
    }
    addEventNotification("Начало обновления");
    setStatus(RunStatus::manifestRead);

    // The manifest's address (or the mirror that served it) is asked once
    // more; only whether it answers matters.
    platform::HttpOptions again = manifestOptions.http;
    again.stop = stopRequested;
    const std::shared_ptr<fetch::Transport> transport =
        options.transport ? options.transport : fetch::HttpTransport();
    const Result<platform::HttpHead> answered = transport->Get(
        manifestAddress, [](const platform::HttpHead&) { return false; },
        [](std::string_view) { return false; }, again, {});
    if (!answered) {
        logging::Line(answered.error());
        return Ended(EndKind::refused, "Сервер не имеет разрешения на использование лаунчера");
    }
    if (stopRequested()) {
        return Ended(EndKind::stopped);
    }

    const std::vector<HostAddress> hosts = RunHosts(server);
    const patchset::ManifestRows& rows = checked->manifest.rows;
    const std::vector<bool> aliasing = patchset::AliasingRows(
        folder->Dir, rows.size(), [&](std::size_t row) { return rows[row].File; });
    const CheckInput input{rows, aliasing, folder->Dir, server};
    LeftoverSweep leftovers(input);
    startPhase(static_cast<std::int64_t>(rows.size()));
    addEventNotification("Подсчет необходимых файлов для обновления");
    setStatus(RunStatus::checking);

    const Checked found = CheckPhase(input);
    leftovers.Wait();
    const std::vector<std::uint32_t>& toFetch = found.toFetch;
    if (stopRequested()) {
        return Ended(EndKind::stopped);
    }
    DropPartialsOfFilesInPlace(input, toFetch);
    std::vector<files::AppliedMirror> mirrors;
    for (std::size_t i = 1; i < hosts.size(); ++i) {
        mirrors.push_back({hosts[i].base, hosts[i].weight});
    }
    const SuccessRecord record{folder->ID,        folder->Dir,    checked->manifest.hash,
                               checked->sequence, checked->scope, server.List,
                               std::move(mirrors)};
    if (toFetch.empty()) {
        if (found.skipped > 0) {
            return WithErrors(found.skipped);
        }
        logging::Line("Все файлы на месте");
        return RunEnding{EndKind::inLine, "Все файлы на месте", 0, record};
    }

    addEventNotification(logging::Sprintf("Необходимо обновить %d файлов", {toFetch.size()}));
    const patchset::FileDigests& digests = checked->digests;
    fetch::Hosts runHosts(hosts);
    // The manifest's packs; a pack table that doesn't hold leaves every file to come on its own.
    std::optional<patchset::PackIndex> packs;
    if (Result<patchset::PackIndex> opened = patchset::PackIndex::Open(LocalManifestPath());
        opened) {
        packs.emplace(std::move(*opened));
    } else {
        logging::Line("pack table: " + opened.error() + "; every file fetched on its own");
    }
    const FetchSource files{
        toFetch.size(),
        [&](std::size_t index) {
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
                            pieced ? LocalManifestPath() : std::filesystem::path(),
                            &runHosts};
        },
        packs ? &*packs : nullptr, [&](std::string_view pack) { return RowLink(server, pack); },
        &runHosts};
    if (std::optional<std::string> shortage = DiskSpaceShortage(folder->Dir, files)) {
        return Ended(EndKind::failedEvent, std::move(*shortage));
    }
    startPhase(static_cast<std::int64_t>(toFetch.size()));
    std::int64_t bytes = 0;
    for (const std::uint32_t row : toFetch) {
        bytes += rows[row].Size;
    }
    startDownloadBytes(bytes);
    setStatus(RunStatus::idle);
    PublishStatusFromTask(Delivery::throttled);
    setStatus(RunStatus::downloading);
    const std::size_t failed = downloadFile(files, kParallelDownloads) + found.skipped;
    runHosts.LogTotals();
    if (stopRequested()) {
        return Ended(EndKind::stopped);
    }
    if (failed > 0) {
        return WithErrors(failed);
    }
    return RunEnding{EndKind::inLine, "Обновление успешно завершено", 0, record};
}

// The one place a run's end is decided: its final status, its record and
// its last word, whatever ended it. A stop, from the page or from a refusal
// of the server, outweighs every other end: the page that asked for it hears
// the run's end.
void Conclude(RunEnding ending, AdmittedRun& admitted) {
    if (stopRequested()) {
        ending = Ended(EndKind::stopped);
    }
    switch (ending.kind) {
        case EndKind::inLine:
            setStatus(RunStatus::finished);
            ending.record();
            admitted.EndWithEvent(std::move(ending.message));
            return;
        case EndKind::withErrors:
            setStatus(RunStatus::finished);
            admitted.EndWithEvent(std::move(ending.message));
            return;
        case EndKind::stopped:
            // A refusal that stopped the run has set its status already.
            if (ReadStatus() != RunStatus::failed) {
                setStatus(RunStatus::finished);
            }
            admitted.EndWithEvent("Загрузка принудительно остановлена");
            return;
        case EndKind::refused:
            setStatus(RunStatus::failed);
            if (!ending.message.empty()) {
                admitted.EndWithError(std::move(ending.message));
            }
            return;
        case EndKind::failedEvent:
            setStatus(RunStatus::failed);
            admitted.EndWithEvent(std::move(ending.message));
            return;
        case EndKind::broken:
            setStatus(RunStatus::failed);
            admitted.EndWithError(std::move(ending.message));
            return;
        case EndKind::unread:
            return;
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
    RunEnding ending = Ended(EndKind::broken, "Произошла ошибка загрузки файла");
    try {
        ending = RunUpdate(message, patchSetKeys);
    } catch (const std::exception& error) {
        logging::Linef("Error: the run failed: %s", error.what());
    } catch (...) {
        logging::Line("Error: the run failed");
    }
    Conclude(std::move(ending), admitted);
}

}  // namespace download
