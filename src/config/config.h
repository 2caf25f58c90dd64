// The launcher's settings: the record `launcherConfig`, kept in memory for the
// whole process and stored as config.json in the data folder; the commands that
// read and change it; the autostart entry that one of its settings controls.
//
// Thread-safety: every function below may be called from any thread. The
// settings record is guarded by one lock, which also covers each save of
// config.json, so the file always holds one whole record. Autostart changes
// are applied in the order they were made, on a task of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace config {

struct launcherConfig {
    std::string Command;  // set only in the "getAllConfig" reply
    bool IsClientFilesArchive = false;
    bool AutoStartLauncher = false;
    bool AutoUpdateLauncher = false;
    // KiB per second for all of an update's transfers together; 0: no limit.
    std::uint32_t DownloadSpeedLimit = 0;
    // The same while a game started by the launcher runs; the lower one holds then.
    std::uint32_t DownloadSpeedLimitWhilePlaying = 0;
    std::string GatewayURL;  // scheme "://" host[:port] of the release gateway
};
constexpr auto jsonFields(const launcherConfig*) {
    return std::tuple{
        json::field("command", &launcherConfig::Command, json::Omit::whenEmpty),
        json::field("isClientFilesArchive", &launcherConfig::IsClientFilesArchive),
        json::field("autoStartLauncher", &launcherConfig::AutoStartLauncher),
        json::field("autoUpdateLauncher", &launcherConfig::AutoUpdateLauncher),
        json::field("downloadSpeedLimit", &launcherConfig::DownloadSpeedLimit),
        json::field("downloadSpeedLimitWhilePlaying",
                    &launcherConfig::DownloadSpeedLimitWhilePlaying),
        json::field("gatewayUrl", &launcherConfig::GatewayURL, json::Omit::whenEmpty)};
}

// Fills the settings from config.json; without the file they are the
// defaults. A file that can't be read as the record is moved aside as
// config.json.broken (logged) and the settings keep their defaults.
void LoadConfig();

// The stored release gateway address; empty when none is known.
std::string GatewayURL();

// Whether downloaded patch files are kept in the local archive.
bool IsClientFilesArchive();

// The two download speed limits, in KiB per second (0: none).
struct SpeedLimits {
    std::uint32_t always = 0;
    std::uint32_t whilePlaying = 0;
};
SpeedLimits DownloadSpeedLimits();

// Keeps the scheme and host (with its port) of `text` as the gateway address
// when it is an absolute URL with a host, and saves config.json when that
// changed the address. Anything else is ignored silently.
void RememberGateway(std::string_view text);

// Handler of "setConfig": sets one setting by name and saves config.json; no
// reply. "value" is a truth value for the switches and a whole number for the
// speed limits; a request whose value is of the other kind, negative or not
// whole is refused as unreadable: logged, nothing changed or saved.
void SetConfig(std::string message);

// Handler of "getAllConfig": broadcasts the settings; the message is not read.
void GetAllConfig(std::string message);

// Writes (on) or deletes (off) the entry that starts the installed launcher
// when the user logs on. Runs on the caller's thread.
Status setAutoStartLauncher(bool on);

// Waits until every autostart change requested so far has been applied.
void FinishAutostartChanges();

}  // namespace config
