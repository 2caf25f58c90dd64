// The process-wide run state, the event log, and the way the update's reports
// leave the process.
#include "download/run_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "main/log.h"
#include "notice/notice.h"
#include "sockets/sockets.h"
#include "tasks/tasks.h"

namespace download {
namespace {

struct RunState {
    // Guards every member.
    std::mutex lock;
    std::int8_t status = kIdle;
    std::int64_t loaded = 0;
    std::int64_t filesTotal = 0;
    std::int64_t nextUID = 0;
    std::vector<fileDownload> inFlight;  // in the order the downloads began
    bool runActive = false;              // from a request's acceptance to the run's very end
};

RunState& State() {
    static RunState state;
    return state;
}

// Read on every block of every download, so kept outside the lock.
std::atomic<bool> stopFlag{false};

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

}  // namespace

StatusInfo StatusJSON() {
    StatusInfo info;
    std::vector<fileDownload> boot;
    {
        RunState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        boot = state.inFlight;
        info.Status = state.status;
        info.Loaded = state.loaded;
        info.FilesTotal = state.filesTotal;
    }
    if (!boot.empty()) {
        std::sort(boot.begin(), boot.end(),
                  [](const fileDownload& a, const fileDownload& b) { return a.UID < b.UID; });
        info.Boot = std::move(boot);
    }
    return info;
}

std::int8_t CurrentStatus() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.status;
}

void setStatus(std::int8_t value) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.status = value;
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
}

bool BeginRun() {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const bool underWay =
        state.status == kChecking || state.status == kManifestRead || state.status == kDownloading;
    if (underWay || state.runActive) {
        return false;
    }
    state.runActive = true;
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
    }
}

void setExpectedSize(std::int64_t uid, std::int64_t sizeTotal) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (fileDownload* entry = FindLocked(state, uid)) {
        entry->SizeTotal = sizeTotal;
    }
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

void addEventNotification(std::string message) {
    EventLogState& log = Events();
    const auto recorded = std::chrono::system_clock::now();
    // Recorded and posted in one hold of the lock: notifications leave in
    // the order of the log.
    std::lock_guard<std::mutex> hold(log.lock);
    log.events.push_back(Event{message, json::Time{recorded}});
    if (log.events.size() > kEventLogSize) {
        log.events.pop_front();
    }
    EventNotice notice{"event", std::move(message), json::Time{std::chrono::system_clock::now()}};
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
        if (state.status != kChecking && state.status != kDownloading) {
            return;
        }
        state.status = kStopping;
    }
    // The event is recorded before the flag is raised, so that no transfer the
    // flag ends can report its own end ahead of the reason for it.
    addEventNotification("Обновление было прервано");
    stopFlag = true;
    PublishStatusFromTask(Delivery::forced);
    logging::Line("Остановка загрузки");
}

void GetStatus(std::string) {
    PublishStatusFromTask(Delivery::throttled);
}

void GetEventLog(std::string) {
    EventLog reply;
    reply.Events = EventLogCopy();
    if (reply.Events.empty()) {
        return;
    }
    tasks::InOrder([reply = std::move(reply)] { Deliver(reply); });
}

}  // namespace download
