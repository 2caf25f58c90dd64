// Every command a page may send, its handler and how it runs. Names are
// compared byte for byte. Handlers report by broadcasting; none answers the
// sending page alone.
#include <vector>

#include "command/command.h"
#include "config/config.h"
#include "download/download.h"
#include "files/files.h"
#include "game/game.h"
#include "generation/generation.h"
#include "location/location.h"
#include "selfupdate/selfupdate.h"

namespace command {
namespace {

// A row's way of running must suit its handler: one that reads its message, such as
// `config::SetConfig`, needs `newTaskWithMessage`, since `newTask` passes none on. A `readingTask`
// handler holds up the next message until it returns. Names must stay unique, because the lookup
// stops at the first match.
const std::vector<Command> kCommands = {
    {"setConfig", Runs::newTaskWithMessage, config::SetConfig},
    {"getAllConfig", Runs::newTask, config::GetAllConfig},
    {"getDirectory", Runs::newTaskWithMessage, location::GetDirectories},
    {"removeClientDir", Runs::newTaskWithMessage, files::RemoveClientDir},
    {"setDefaultServer", Runs::newTaskWithMessage, files::SetDefaultServer},
    {"saveDirectoryClient", Runs::newTaskWithMessage, location::SaveDirectory},
    {"getPathDirectoryChronicle", Runs::newTaskWithMessage, files::SelectUserDirectoryChronicle},
    {"startGame", Runs::newTaskWithMessage, game::Start},
    {"rememberGateway", Runs::newTaskWithMessage, selfupdate::Remember},
    {"getVersionLauncher", Runs::newTask, selfupdate::GetVersionLauncher},
    {"stopGenerationArchive", Runs::newTask, generation::StopCreate},
    {"startGenerationArchive", Runs::newTaskWithMessage, generation::Create},
    {"getEvents", Runs::newTask, download::GetEventLog},
    {"getStatus", Runs::readingTask, download::GetStatus},
    {"start_client_update", Runs::newTaskWithMessage, download::Start},
    {"client_update_cancel", Runs::readingTask, download::Stop},
    {"client_update_pause", Runs::readingTask, download::Pause},
    {"client_update_resume", Runs::readingTask, download::Resume},
};

}  // namespace

// Scans the table from the top. The result points into the constant table, so it stays valid while
// the process runs, needs no lock and must not be freed.
const Command* FindCommand(std::string_view name) {
    for (const Command& entry : kCommands) {
        // Case and length count: "getstatus" does not find "getStatus", and an empty name matches
        // no row.
        if (entry.name == name) {
            // `entry` must remain a reference; the address of a loop copy would dangle after the
            // return.
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace command
