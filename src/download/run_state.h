// The run state behind the status, the event log and the stop flag, and how
// the update reports: every status snapshot, event and error reply it sends
// goes through `Publish*` here. Internal to the download module (its tests
// include it too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/download.h"

namespace download {

// Phases of a run.
enum RunStatus : std::int8_t {
    kIdle = 0,          // at launcher start; briefly at the start of the download phase
    kChecking = 1,      // manifest fetch, then the check of local files
    kManifestRead = 2,  // manifest fetched, being requested again and read
    kDownloading = 3,
    kFinished = 4,
    kStopping = 5,
    kFailed = 6,
};

std::int8_t CurrentStatus();
void setStatus(std::int8_t value);
// loaded + 1.
void countOne();
// loaded = 0, filesTotal = `total`.
void startPhase(std::int64_t total);
// Clears the stop flag, sets next UID to 0, empties the in-flight list.
void resetForRun();

// Admits one run at a time: false while a run is under way (status 1, 2 or 3)
// or has not fully ended. A true answer must be matched by `EndRun`.
bool BeginRun();
void EndRun();

// Registers a download in flight; returns its UID.
std::int64_t addDownload(std::string filename, std::int64_t sizeTotal);
void addWrittenBytes(std::int64_t uid, std::int64_t bytes);
void setExpectedSize(std::int64_t uid, std::int64_t sizeTotal);
void releaseDownload(std::int64_t uid);

bool stopRequested();
void requestStop();

// Records an event and broadcasts its notification, forced, through the
// ordered sender: notifications reach the pages in the order of the log.
void addEventNotification(std::string message);
// The event log keeps the latest events only; older ones are dropped.
inline constexpr std::size_t kEventLogSize = 10000;
// A copy of the event log, oldest first.
std::vector<Event> EventLogCopy();

enum class Delivery { throttled, forced };
// A snapshot broadcast on the calling task. A throttled one that the throttle
// would drop is not even taken.
void PublishStatus(Delivery delivery);
// The same through the ordered sender; the snapshot is taken now.
void PublishStatusFromTask(Delivery delivery);
// The error reply, forced.
void PublishError(std::string_view message);

}  // namespace download
