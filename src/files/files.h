// The client folder store: the folders on the user's disks that hold a game
// client, each registered for one chronicle and one game server, kept in the
// SQLite database launcher.db in the data folder (table
// client_chronicle_saves); beside them, in a table of its own
// (patch_set_sequences), the highest sequence number of a signed patch set
// applied from each manifest address, in another
// (patch_set_sequences_by_set) that of each named set per signing key, and
// (patch_set_mirrors) the mirrors that patch set listed. The store keeps
// nothing in memory: every operation opens launcher.db, makes sure its table
// exists, does its work and closes it.
//
// Thread-safety: every function may be called from any thread at once; each
// call has its own connection and relies on SQLite's file locking, waiting up
// to 5000 ms for a busy database. A database still busy after the wait fails
// the operation with the database's text (the error reply, nothing written);
// other failures of the database itself are fatal (the process ends with
// status 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace files {

// One registered client folder, as stored, as a registration request carries
// it and as the folder lists send it.
struct ClientChronicleSave {
    std::int64_t ID = 0;
    std::string Chronicle;
    std::string Dir;  // as the page sent it, e.g. "D:\Games\c1\"
    std::string Domain;
    std::int64_t ServerID = 0;
    std::int64_t DefaultDir = 0;  // 1: the default folder of its chronicle, domain and server
    std::string HashPatch;        // manifest hash of the last completed update; empty before
};
constexpr auto jsonFields(const ClientChronicleSave*) {
    using json::Omit;
    return std::tuple{json::field("id", &ClientChronicleSave::ID, Omit::whenEmpty),
                      json::field("chronicle", &ClientChronicleSave::Chronicle),
                      json::field("dir", &ClientChronicleSave::Dir),
                      json::field("domain", &ClientChronicleSave::Domain, Omit::whenEmpty),
                      json::field("serverID", &ClientChronicleSave::ServerID, Omit::whenEmpty),
                      json::field("defaultDir", &ClientChronicleSave::DefaultDir, Omit::whenEmpty),
                      json::field("hashPatch", &ClientChronicleSave::HashPatch, Omit::whenEmpty)};
}

// The folders of one chronicle, newest first: {"command":"getChronicleDirectory",
// "clients":[...]}, with "clients" null when there are none.
struct FolderListReply {
    std::string Command = "getChronicleDirectory";
    std::optional<std::vector<ClientChronicleSave>> Clients;
};
constexpr auto jsonFields(const FolderListReply*) {
    return std::tuple{json::field("command", &FolderListReply::Command),
                      json::field("clients", &FolderListReply::Clients)};
}

// Registers the folder of a "saveDirectoryClient" message and broadcasts the
// chronicle's list; a folder text already registered for the chronicle gets
// the error reply "Такая папка уже есть" before this returns.
void SaveDir(std::string message);

// Handler of "getPathDirectoryChronicle": broadcasts the chronicle's list.
void SelectUserDirectoryChronicle(std::string message);

// Handler of "setDefaultServer": makes one folder the default of its group;
// sends nothing.
void SetDefaultServer(std::string message);

// Handler of "removeClientDir": removes one folder, then broadcasts the list.
void RemoveClientDir(std::string message);

// The folder list reply of a chronicle, read from launcher.db; an error when
// launcher.db stays busy.
Result<FolderListReply> ReadFolderList(std::string_view chronicle);

// One folder by id, with "/" in place of every "\" of `Dir`. On failure the
// error reply has already been broadcast and only the error is of use.
Result<ClientChronicleSave> GetDirID(std::int64_t id);

// Records `hash` as the folder's manifest hash after a completed update. When
// launcher.db can't be opened or stays busy, the error reply is broadcast.
Status SuccessUpdateSaveHashServer(std::int64_t id, std::string_view hash);

// Where a signed patch set's sequence is counted: by the manifest address
// (the address text exactly as the page sent it), or by a set's name and the
// key that signed it, from any address. An update counts every signed patch
// set by its address, and a named one by its set too.
struct SequenceScope {
    std::string list;
    std::string keyId = {};  // as minisign shows it
    std::string set = {};    // empty: by address
};

// The highest sequence number applied in `scope`; none before the first; an
// error when launcher.db stays busy.
Result<std::optional<std::int64_t>> AppliedSequence(const SequenceScope& scope);
// Records `sequence` for `scope` unless a higher one is recorded already.
// When launcher.db stays busy, the error reply is broadcast.
Status StoreAppliedSequence(const SequenceScope& scope, std::int64_t sequence);

// A mirror of an applied patch set: its base address and weight.
struct AppliedMirror {
    std::string Url;
    std::int64_t Weight = 1;
    bool operator==(const AppliedMirror&) const = default;
};
// The mirrors of the last patch set applied from the manifest address `list`
// (table patch_set_mirrors), in their manifest's order; none before the
// first, or when it listed none; an error when launcher.db stays busy.
Result<std::vector<AppliedMirror>> AppliedMirrors(std::string_view list);
// Replaces the mirrors recorded for `list` with `mirrors`, in one
// transaction. When launcher.db stays busy, nothing changes and the error is
// logged.
Status StoreAppliedMirrors(std::string_view list, const std::vector<AppliedMirror>& mirrors);

}  // namespace files
