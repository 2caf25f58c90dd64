// Every command a page may send, its handler and how it runs. Names are
// compared byte for byte. Handlers report by broadcasting; none answers the
// sending page alone.
#include <vector>

#include "command/command.h"

namespace command {
namespace {

const std::vector<Command> kCommands = {
    // {"getEvents", Runs::newTask, download::GetEventLog},
};

}  // namespace

const Command* FindCommand(std::string_view name) {
    for (const Command& entry : kCommands) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace command
