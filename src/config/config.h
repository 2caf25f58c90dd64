// The launcher's settings: the record `launcherConfig`, kept in memory for the
// whole process and stored as config.json in the data folder; the commands that
// read and change it; the autostart entry that one of its settings controls.
//
// Thread-safety: every function below may be called from any thread. The
// settings record is guarded by one lock, which also covers each save of
// config.json, so the file always holds one whole record. Autostart changes
// are applied in the order they were made, on a task of their own.
#pragma once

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
    std::string GatewayURL;  // scheme "://" host[:port] of the release gateway
};
constexpr auto jsonFields(const launcherConfig*) {
    return std::tuple{
        json::field("command", &launcherConfig::Command, json::Omit::whenEmpty),
        json::field("isClientFilesArchive", &launcherConfig::IsClientFilesArchive),
        json::field("autoStartLauncher", &launcherConfig::AutoStartLauncher),
        json::field("autoUpdateLauncher", &launcherConfig::AutoUpdateLauncher),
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

// Keeps the scheme and host (with its port) of `text` as the gateway address
// when it is an absolute URL with a host, and saves config.json when that
// changed the address. Anything else is ignored silently.
void RememberGateway(std::string_view text);

// Handler of "setConfig": sets one setting by name and saves config.json; no reply.
void SetConfig(std::string message);

// Handler of "getAllConfig": broadcasts the settings; the message is not read.
void GetAllConfig(std::string message);

// Writes (on) or deletes (off) the entry that starts the installed launcher
// when the user logs on. Runs on the caller's thread.
Status setAutoStartLauncher(bool on);

// Waits until every autostart change requested so far has been applied.
void FinishAutostartChanges();

}  // namespace config
