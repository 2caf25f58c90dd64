// The launcher's own storage and settings: the per-user data folder and the
// paths inside it.
//
// Thread-safety: the data-folder functions keep no state and may be called
// from any thread at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace config {

// The path of `name` (a file or folder name, possibly below a sub-folder such
// as "archive/x.gzip") inside the data folder, after making sure the folder
// that will hold it exists and is private to the user. Empty when that can't
// be done, or when the user's profile folder is unknown. The empty name gives
// the data folder itself.
std::filesystem::path HomeDir(std::string_view name);

// The data folder joined with the folder part of `name`.
std::filesystem::path getDirPath(std::string_view name);

// HomeDir("launcher.db"): the client-folder database.
std::filesystem::path FileDBConfig();

// The installed launcher executable in the data folder.
std::filesystem::path Launcher();

// Makes sure `folder` exists, creating it and its parents with bits 0777.
Status ensureDirExists(const std::filesystem::path& folder);

}  // namespace config

// The launcher's settings: the record `launcherConfig`, kept in memory for the
// whole process and stored as config.json in the data folder; the commands that
// read and change it; the autostart entry that one of its settings controls.
//
// Thread-safety: every function below may be called from any thread. The
// settings record is guarded by one lock, which also covers each save of
// config.json, so the file always holds one whole record. Autostart changes
// are applied in the order they were made, on a task of their own.

#include <string>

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
