// The client update: bringing a registered client folder in line with a patch
// set published on a web server. It owns the process-wide run state (status,
// counters, the downloads in flight, the stop flag), the event log, and the
// command handlers through which a page starts a run, follows it and cancels it.
// A launcher built with patch set keys applies only patch sets signed by one
// of them, never one older than the last it applied from the same address.
//
// Thread-safety: every function may be called from any thread at any time.
// The run state is guarded by one lock, the event log by another, and the stop
// flag is atomic; no lock is held while broadcasting. One run is under way at
// a time: a request that arrives while another run has not fully ended is
// refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace download {

// One download in flight.
struct fileDownload {
    std::int64_t UID = 0;        // 1, 2, 3, ... in the order the run's downloads began
    std::string Filename;        // the manifest row's file value
    std::int64_t Size = 0;       // bytes written so far
    std::int64_t SizeTotal = 0;  // expected bytes: the manifest size, then Content-Length
};
constexpr auto jsonFields(const fileDownload*) {
    return std::tuple{json::field("UID", &fileDownload::UID),
                      json::field("filename", &fileDownload::Filename),
                      json::field("size", &fileDownload::Size),
                      json::field("sizeTotal", &fileDownload::SizeTotal)};
}

// The status object a run broadcasts and "getStatus" answers.
struct StatusInfo {
    std::string Command = "status";
    int Status = 0;
    std::optional<std::vector<fileDownload>> Boot;  // by UID; null when none is in flight
    std::int64_t Loaded = 0;
    std::int64_t FilesTotal = 0;
    // Of the download phase; all 0 outside it.
    std::int64_t BytesLoaded = 0;     // fetched so far
    std::int64_t BytesTotal = 0;      // to fetch, as the plan stands
    std::int64_t BytesPerSecond = 0;  // over the last 5 s
    std::int64_t SecondsLeft = 0;     // -1 while unknown
};
constexpr auto jsonFields(const StatusInfo*) {
    return std::tuple{json::field("command", &StatusInfo::Command),
                      json::field("status", &StatusInfo::Status),
                      json::field("boot", &StatusInfo::Boot),
                      json::field("loaded", &StatusInfo::Loaded),
                      json::field("filesTotal", &StatusInfo::FilesTotal),
                      json::field("bytesLoaded", &StatusInfo::BytesLoaded),
                      json::field("bytesTotal", &StatusInfo::BytesTotal),
                      json::field("bytesPerSecond", &StatusInfo::BytesPerSecond),
                      json::field("secondsLeft", &StatusInfo::SecondsLeft)};
}

struct Event {
    std::string Message;
    json::Time Time;
};
constexpr auto jsonFields(const Event*) {
    return std::tuple{json::field("message", &Event::Message), json::field("time", &Event::Time)};
}

// The answer to "getEvents": every event since the launcher started, oldest first.
struct EventLog {
    std::string Command = "eventslog";
    std::vector<Event> Events;
};
constexpr auto jsonFields(const EventLog*) {
    return std::tuple{json::field("command", &EventLog::Command),
                      json::field("events", &EventLog::Events)};
}

// A snapshot of the run state; sends nothing.
StatusInfo StatusJSON();

// Handler of "start_client_update": runs one update to its end on the
// caller's task.
void Start(std::string message);

// Handler of "client_update_cancel": asks the current run to wind down, in
// whatever phase it is (from its admission to its end); without a run, or
// when it is stopping already, does nothing. Returns at once; the run's
// final event follows within moments.
void Stop(std::string message);

// Handler of "client_update_pause": pauses a checking or downloading run
// (status 7): no check or transfer begins, those under way end within a
// second, their partial files kept. Otherwise does nothing. Returns at once.
void Pause(std::string message);

// Handler of "client_update_resume": a paused run goes on where it stood,
// the transfers from their partial files. Otherwise does nothing.
void Resume(std::string message);

// Handler of "getStatus": takes the snapshot on the caller's task and
// broadcasts it throttled from a task of its own.
void GetStatus(std::string message);

// Handler of "getEvents": broadcasts the event log; nothing before the first event.
void GetEventLog(std::string message);

}  // namespace download
