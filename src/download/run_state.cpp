// The process-wide run state, the event log, and the way the update's reports
// leave the process.
#include "download/run_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "download/throughput.h"
#include "log/log.h"
#include "notice/notice.h"
#include "platform/clock.h"
#include "sockets/sockets.h"
#include "tasks/tasks.h"

namespace download {
namespace {

struct RunState {
    // Guards every member.
    std::mutex lock;
    RunStatus status = RunStatus::idle;
    std::int64_t loaded = 0;
    std::int64_t filesTotal = 0;
    std::int64_t nextUID = 0;
    std::vector<fileDownload> inFlight;  // in the order the downloads began
    bool runActive = false;              // from a request's acceptance to the run's very end
    bool paused = false;                 // shown as status 7; `status` stays the phase's
    bool countingBytes = false;          // within a download phase
    std::int64_t bytesLoaded = 0;
    std::int64_t bytesTotal = 0;
    Throughput received;
    // Woken when a pause ends, by a resume or a stop.
    std::condition_variable resumed;
};

RunState& State() {
    static RunState state;
    return state;
}

// Read on every block of every download, so kept outside the lock.
std::atomic<bool> stopFlag{false};
// `paused` as it stands, for the same readers; written under the lock.
std::atomic<bool> pauseFlag{false};

struct EventLogState {
    // Guards events, and the order in which their notifications are posted.
    std::mutex lock;
    std::deque<Event> events;  // the latest kEventLogSize, oldest first
};

EventLogState& Events() {
    static EventLogState log;
    return log;
}

// Sends an already-decided broadcast (the throttle, if any, has let it through).
template <class Value>
void Deliver(const Value& value) {
    Result<std::string> text = json::Encode(value);
    if (!text) {
        logging::Fatal(text.error());
    }
    sockets::Broadcast(std::move(*text));
}

struct EventNotice {
    std::string Command = "event";
    std::string Message;
    json::Time Time;
};
constexpr auto jsonFields(const EventNotice*) {
    return std::tuple{json::field("command", &EventNotice::Command),
                      json::field("message", &EventNotice::Message),
                      json::field("time", &EventNotice::Time)};
}

fileDownload* FindLocked(RunState& state, std::int64_t uid) {
    for (fileDownload& entry : state.inFlight) {
        if (entry.UID == uid) {
            return &entry;
        }
    }
    return nullptr;
}

// Event times are written as the player's clock shows them.
json::Time LocalTime(std::chrono::system_clock::time_point at) {
    const platform::LocalTime local =
        platform::ToLocalTime(std::chrono::system_clock::to_time_t(at));
    return json::Time{at, std::chrono::seconds(local.offsetSeconds)};
}

}  // namespace

StatusInfo StatusJSON() {
    StatusInfo info;
    std::vector<fileDownload> boot;
    {
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        boot = state.inFlight;
        info.Status = static_cast<int>(state.paused ? RunStatus::paused : state.status);
        info.Loaded = state.loaded;
        info.FilesTotal = state.filesTotal;
        if (state.countingBytes) {
            const auto now = Throughput::Clock::now();
            info.BytesLoaded = state.bytesLoaded;
            info.BytesTotal = state.bytesTotal;
            info.BytesPerSecond = state.received.BytesPerSecond(now);
            info.SecondsLeft =
                state.received.SecondsLeft(state.bytesTotal - state.bytesLoaded, now);
        }
    }
    if (!boot.empty()) {
        std::sort(boot.begin(), boot.end(),
                  [](const fileDownload& a, const fileDownload& b) { return a.UID < b.UID; });
        info.Boot = std::move(boot);
    }
    return info;
}

RunStatus ReadStatus() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.status;
}

void setStatus(RunStatus value) {
    RunState& state = State();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // A run that is stopping shows it until its end, whatever phase it passes.
        const bool ends = value == RunStatus::finished || value == RunStatus::failed;
        if (state.status == RunStatus::stopping && state.runActive && !ends) {
            return;
        }
        state.status = value;
        // A run that ends leaves no pause behind it.
        if (!ends) {
            return;
        }
        state.paused = false;
        pauseFlag = false;
    }
    state.resumed.notify_all();
}

void countOne() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    ++state.loaded;
}

void startPhase(std::int64_t total) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.loaded = 0;
    state.filesTotal = total;
}

void resetForRun() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    stopFlag = false;
    state.nextUID = 0;
    state.inFlight.clear();
    state.paused = false;
    pauseFlag = false;
}

bool BeginRun() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const bool underWay = state.status == RunStatus::checking ||
                          state.status == RunStatus::manifestRead ||
                          state.status == RunStatus::downloading;
    if (underWay || state.runActive) {
        return false;
    }
    // Reset in the same hold: a stop that comes right after the admission
    // is never cleared by it.
    state.runActive = true;
    stopFlag = false;
    state.nextUID = 0;
    state.inFlight.clear();
    return true;
}

void EndRun() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.runActive = false;
}

std::int64_t addDownload(std::string filename, std::int64_t sizeTotal) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const std::int64_t uid = ++state.nextUID;
    state.inFlight.push_back(fileDownload{uid, std::move(filename), 0, sizeTotal});
    return uid;
}

void addWrittenBytes(std::int64_t uid, std::int64_t bytes) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (fileDownload* entry = FindLocked(state, uid)) {
        entry->Size += bytes;
        state.bytesLoaded += bytes;
    }
}

void setExpectedSize(std::int64_t uid, std::int64_t sizeTotal) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (fileDownload* entry = FindLocked(state, uid)) {
        state.bytesTotal += sizeTotal - entry->SizeTotal;
        entry->SizeTotal = sizeTotal;
    }
}

void startDownloadBytes(std::int64_t bytes) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.countingBytes = true;
    state.bytesLoaded = 0;
    state.bytesTotal = bytes;
    state.received.Start(Throughput::Clock::now());
}

void endDownloadBytes() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.countingBytes = false;
}

void skipBytes(std::int64_t bytes) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.bytesTotal -= bytes;
}

void countReceivedBytes(std::int64_t bytes) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.received.Add(bytes, Throughput::Clock::now());
}

void releaseDownload(std::int64_t uid) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const auto found = std::find_if(state.inFlight.begin(), state.inFlight.end(),
                                    [uid](const fileDownload& entry) { return entry.UID == uid; });
    if (found != state.inFlight.end()) {
        state.inFlight.erase(found);
    }
}

bool stopRequested() {
    return stopFlag.load();
}

void requestStop() {
    stopFlag = true;
}

bool pauseRequested() {
    return pauseFlag.load();
}

bool stopOrPauseRequested() {
    return stopFlag.load() || pauseFlag.load();
}

bool WaitWhilePaused() {
    RunState& state = State();
    std::unique_lock<std::mutex> hold(state.lock);
    state.resumed.wait(hold, [&] { return !state.paused || stopFlag.load(); });
    return !stopFlag.load();
}

void addEventNotification(std::string message) {
    EventLogState& log = Events();
    const auto recorded = std::chrono::system_clock::now();
    // Recorded and posted in one hold of the lock: notifications leave in
    // the order of the log.
    std::lock_guard<std::mutex> hold(log.lock);
    log.events.push_back(Event{message, LocalTime(recorded)});
    if (log.events.size() > kEventLogSize) {
        log.events.pop_front();
    }
    EventNotice notice{"event", std::move(message), LocalTime(std::chrono::system_clock::now())};
    tasks::InOrder([notice = std::move(notice)] { Deliver(notice); });
}

std::vector<Event> EventLogCopy() {
    EventLogState& log = Events();
    std::lock_guard<std::mutex> hold(log.lock);
    return {log.events.begin(), log.events.end()};
}

void PublishStatus(Delivery delivery) {
    if (delivery == Delivery::throttled && !sockets::BroadcastThrottle().Pass()) {
        return;
    }
    Deliver(StatusJSON());
}

void PublishStatusFromTask(Delivery delivery) {
    // The snapshot shows the state of the moment it was asked for.
    if (delivery == Delivery::throttled && !sockets::BroadcastThrottle().Pass()) {
        return;
    }
    tasks::InOrder([snapshot = StatusJSON()] { Deliver(snapshot); });
}

void PublishError(std::string_view message) {
    notice::SendError(message);
}

void Stop(std::string) {
    {
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        // Any phase of a run, from its admission on (before its first status too).
        const bool underWay = state.status == RunStatus::checking ||
                              state.status == RunStatus::manifestRead ||
                              state.status == RunStatus::downloading;
        if (state.status == RunStatus::stopping || !(underWay || state.runActive)) {
            return;
        }
        state.status = RunStatus::stopping;
    }
    // The event is recorded before the flag is raised, so that no transfer the
    // flag ends can report its own end ahead of the reason for it.
    addEventNotification("Обновление было прервано");
    {
        // A paused run is woken to wind down as a running one does.
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        stopFlag = true;
        state.paused = false;
        pauseFlag = false;
    }
    State().resumed.notify_all();
    PublishStatusFromTask(Delivery::forced);
    logging::Line("Остановка загрузки");
}

void Pause(std::string) {
    {
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        const bool running =
            state.status == RunStatus::checking || state.status == RunStatus::downloading;
        if (!running || state.paused || stopFlag.load()) {
            return;
        }
        state.paused = true;
        pauseFlag = true;
    }
    addEventNotification("Загрузка приостановлена");
    PublishStatusFromTask(Delivery::forced);
    logging::Line("Загрузка приостановлена");
}

void Resume(std::string) {
    {
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!state.paused) {
            return;
        }
        state.paused = false;
        pauseFlag = false;
    }
    // The event goes first: a transfer that resumes reports after it.
    addEventNotification("Загрузка продолжена");
    State().resumed.notify_all();
    PublishStatusFromTask(Delivery::forced);
    logging::Line("Загрузка продолжена");
}

void GetStatus(std::string) {
    PublishStatusFromTask(Delivery::throttled);
}

namespace {

// The event log answer waiting for the ordered sender. A "getEvents" that
// finds one still waiting takes its place: the newer copy holds every event
// the older held, so only the newest is sent and only one copy is kept.
struct WaitingEventLog {
    // Guards latest and reply.
    std::mutex lock;
    std::uint64_t latest = 0;
    std::optional<EventLog> reply;
};

WaitingEventLog& EventLogAnswer() {
    static WaitingEventLog& waiting = *new WaitingEventLog;
    return waiting;
}

}  // namespace

void GetEventLog(std::string) {
    EventLog reply;
    reply.Events = EventLogCopy();
    if (reply.Events.empty()) {
        return;
    }
    WaitingEventLog& waiting = EventLogAnswer();
    std::uint64_t ticket;
    {
        std::lock_guard<std::mutex> hold(waiting.lock);
        waiting.reply = std::move(reply);
        ticket = ++waiting.latest;
    }
    tasks::InOrder([ticket, &waiting] {
        std::optional<EventLog> newest;
        {
            std::lock_guard<std::mutex> hold(waiting.lock);
            if (ticket != waiting.latest || !waiting.reply) {
                return;  // a newer answer is queued behind this one
            }
            newest = std::exchange(waiting.reply, std::nullopt);
        }
        Result<std::string> text = json::Encode(*newest);
        if (!text) {
            logging::Fatal(text.error());
        }
        sockets::Broadcast(std::move(*text), sockets::Coalesce::eventLog);
    });
}

}  // namespace download
