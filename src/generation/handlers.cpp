// The page's generator commands and the process-wide generator state.
#include <atomic>
#include <mutex>

#include "generation/generation.h"
#include "generation/internal.h"
#include "main/log.h"
#include "notice/notice.h"
#include "pagepaths/pagepaths.h"
#include "platform/paths.h"
#include "sockets/sockets.h"

namespace generation {

namespace {

struct GeneratorState {
    // Set from a run's acceptance to its end; tested and set in one step.
    std::atomic<bool> running{false};
    // Set by a stop request, cleared when a run is accepted.
    std::atomic<bool> stop{false};
    // Guards progress.
    std::mutex lock;
    CreateInfo progress;
};

GeneratorState& State() {
    static GeneratorState state;
    return state;
}

CreateInfo SetProgress(const std::function<void(CreateInfo&)>& change) {
    GeneratorState& state = State();
    std::lock_guard hold(state.lock);
    change(state.progress);
    return state.progress;
}

PageReports LauncherReports() {
    PageReports reports;
    reports.send = [](const CreateInfo& info, bool force) { sockets::Send(info, force); };
    reports.log = [](const std::string& line) { logging::Line(line); };
    reports.error = [](const std::string& text) { notice::SendError(text); };
    return reports;
}

}  // namespace

// startGeneration: one run with its reports to the pages and its log lines.
void StartGeneration(const std::string& client, const std::string& save, const PageReports& reports,
                     unsigned workers) {
    // Neither folder may be a share or a device, or the launcher's own.
    for (const auto& [folder, refusal] :
         {std::pair{&client, "Эта папка не может быть папкой клиента"},
          std::pair{&save, "Эта папка не может быть папкой патча"}}) {
        if (const std::optional<std::string> why = pagepaths::RefusedFolder(*folder)) {
            reports.log("Папка генератора отклонена: " + *folder + ": " + *why);
            reports.error(refusal);
            return;
        }
    }
    GeneratorState& state = State();
    if (state.running.exchange(true)) {
        reports.log("Уже идет создание патча");
        return;
    }
    state.stop = false;
    SetProgress([](CreateInfo& info) { info = CreateInfo{}; });
    reports.log("Начало генерации патча " + client + " " + save);
    reports.log("Будем потоков: " + std::to_string(workers != 0 ? workers : DefaultWorkers()));

    Job job;
    job.clientFolder = platform::PathFromUtf8(client);
    job.saveFolder = platform::PathFromUtf8(save);
    job.stop = &state.stop;
    job.workers = workers;

    Hooks hooks;
    hooks.countError = [&reports](const std::string& path, const std::string& error) {
        reports.log(logging::Sprintf("Error accessing file %q: %v\n", {path, error}));
    };
    hooks.counted = [&reports](std::int64_t total) {
        const CreateInfo copy = SetProgress([total](CreateInfo& info) {
            info.TotalFiles = total;
            info.Status = 1;
        });
        reports.send(copy, true);
    };
    // The walk's line and the run's line, as for every failure handed to the run.
    hooks.walkError = [&reports](const std::string& error) {
        reports.log(error);
        reports.log(error);
    };
    hooks.folderError = [&reports](const std::string& error) { reports.log(error); };
    hooks.fileFailed = [&reports](const FailedFile& failed) { reports.log(failed.Error); };
    hooks.filePublished = [&reports](const Client&, std::int64_t published) {
        const CreateInfo copy =
            SetProgress([published](CreateInfo& info) { info.Files = published; });
        reports.send(copy, false);
    };

    const Outcome outcome = Generate(job, hooks);
    for (const FailedFile& failed : outcome.failed) {
        reports.log(failed.Error);
    }
    if (outcome.stopped) {
        state.running = false;
        return;
    }
    if (!outcome.manifest) {
        // The previous manifest stays in place; the page must not take the run for finished.
        reports.log(outcome.manifest.error());
        reports.error("Не удалось записать список файлов патча client.db");
        state.running = false;
        return;
    }
    // The page's operator hears of every file that is not in the manifest.
    if (const auto unpublished =
            outcome.totalFiles - static_cast<std::int64_t>(outcome.rows.size());
        unpublished > 0) {
        reports.error(logging::Sprintf("Не удалось опубликовать файлов: %d", {unpublished}));
    }
    // The truth about what was published: the manifest's rows, not the count.
    const CreateInfo final = SetProgress([&outcome](CreateInfo& info) {
        info.Files = static_cast<std::int64_t>(outcome.rows.size());
        info.Status = 2;
    });
    reports.send(final, true);
    reports.log(logging::Sprintf("Время выполнения: %s\n", {DurationText(outcome.elapsed)}));
    state.running = false;
}

bool Running() {
    return State().running;
}

void RequestStop(const PageReports& reports) {
    State().stop = true;
    reports.log("Остановка генерации патча");
}

void Create(std::string message) {
    GenerationRequest request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    StartGeneration(request.ClientDirectory, request.SaveArchiveDirectory, LauncherReports());
}

void StopCreate(std::string) {
    RequestStop(LauncherReports());
}

}  // namespace generation
