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

// Phases of a run; the value is the status number the pages see.
enum class RunStatus : std::int8_t {
    idle = 0,          // at launcher start; briefly at the start of the download phase
    checking = 1,      // manifest fetch, then the check of local files
    manifestRead = 2,  // manifest fetched, being requested again and read
    downloading = 3,
    finished = 4,
    stopping = 5,
    failed = 6,
    paused = 7,  // shown while a checking or downloading run is paused
};

// The phase as it stands now, under a pause (which only the status shown
// covers); a run may change it at any moment.
RunStatus ReadStatus();
void setStatus(RunStatus value);
// loaded + 1.
void countOne();
// loaded = 0, filesTotal = `total`.
void startPhase(std::int64_t total);
// Clears the stop flag, sets next UID to 0, empties the in-flight list.
void resetForRun();

// Admits one run at a time: false while a run is under way (status 1, 2 or 3)
// or has not fully ended. A true answer resets the run state as
// `resetForRun` does and must be matched by `EndRun`. While a run is
// stopping, its status stays 5 until it is set to 4 or 6.
bool BeginRun();
void EndRun();

// Registers a download in flight; returns its UID.
std::int64_t addDownload(std::string filename, std::int64_t sizeTotal);
void addWrittenBytes(std::int64_t uid, std::int64_t bytes);
void setExpectedSize(std::int64_t uid, std::int64_t sizeTotal);
void releaseDownload(std::int64_t uid);

bool stopRequested();
void requestStop();

// Pause: the run keeps everything it holds, begins no check or transfer and
// ends the pieces of those under way; `Stop` ends a paused run.
bool pauseRequested();
// What a transfer asks before every piece: stopped, or paused.
bool stopOrPauseRequested();
// Returns at once when no pause holds, else once the run is resumed or
// stopped; true when the run goes on.
bool WaitWhilePaused();

// The run's bytes, counted from the start of its download phase to its end
// (outside it the status shows 0 for all of them): `bytes` to fetch, as
// the plan stands before the first transfer. Each download's bytes and
// expected size above count into them; a file that needs no transfer
// (taken from the archive) gives its `bytes` back.
void startDownloadBytes(std::int64_t bytes);
void endDownloadBytes();
void skipBytes(std::int64_t bytes);
// Bytes that arrived from the network, for the rate.
void countReceivedBytes(std::int64_t bytes);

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
