// The autostart setting applied to the system: the entry that starts the
// installed launcher at logon. Changes are queued and applied in order by one
// task at a time, so after quick changes the entry matches the last one.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "config/config.h"
#include "config/options_internal.h"
#include "main/log.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tasks/tasks.h"

namespace config {

namespace {

// Guards pendingChanges and applying: the changes not yet applied, oldest
// first, and whether a task is applying them.
std::mutex autostartLock;
std::condition_variable autostartIdle;
std::deque<bool> pendingChanges;
bool applying = false;

void ApplyPendingChanges() {
    std::unique_lock lock(autostartLock);
    while (!pendingChanges.empty()) {
        const bool on = pendingChanges.front();
        pendingChanges.pop_front();
        lock.unlock();
        // Nobody waits for the outcome; only a failed deletion leaves a trace.
        (void)setAutoStartLauncher(on);
        lock.lock();
    }
    applying = false;
    autostartIdle.notify_all();
}

}  // namespace

void detail::ApplyAutostartLater(bool on) {
    {
        std::lock_guard guard(autostartLock);
        pendingChanges.push_back(on);
        if (applying) {
            return;
        }
        applying = true;
    }
    if (Status started = tasks::Start(ApplyPendingChanges); !started) {
        logging::Line(started.error());
        ApplyPendingChanges();  // then on this thread
    }
}

void FinishAutostartChanges() {
    std::unique_lock lock(autostartLock);
    autostartIdle.wait(lock, [] { return !applying; });
}

Status setAutoStartLauncher(bool on) {
    Result<std::filesystem::path> entry = platform::AutostartEntryPath();
    if (!entry) {
        return entry.status();
    }
    if (on) {
        const std::filesystem::path target = Launcher();
        if (target.empty()) {
            return Status::Error("the data folder is not available");
        }
        return platform::WriteAutostartEntry(*entry, target);
    }
    Status removed = platform::RemoveAutostartEntry(*entry);
    if (!removed) {
        platform::WriteStdout("Failed to delete file " + platform::Utf8(*entry) + ": " +
                              removed.error());
    }
    return removed;
}

}  // namespace config
