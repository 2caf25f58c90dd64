// The dispatcher: reads each page message's envelope, answers the malformed
// ones with the error reply, and starts the named command's handler. It keeps
// no state; `Selected` may run on many reading tasks at once.
#pragma once

#include <string>
#include <string_view>

namespace command {

// Handles one message from a page. Called on the page's reading task; returns
// at once, except for the two commands that run on that task. Handlers run on
// the handler pool; a message that finds its queue full gets the error reply
// `kBusy` and runs nothing.
void Selected(std::string message);

inline constexpr std::string_view kBusy = "Лаунчер занят, повторите позже";

// How a command's handler runs.
enum class Runs {
    newTask,             // on the handler pool, without the message
    newTaskWithMessage,  // on the handler pool, with its own copy of the message
    readingTask,         // on the reading task, before the next message is read
};

struct Command {
    std::string_view name;
    Runs runs;
    void (*handler)(std::string message);
};

// The table of commands, in one place (table.cpp).
const Command* FindCommand(std::string_view name);

// What `Selected` makes of a message before anything runs: the error reply
// to send, or else the command to run (none: the message is ignored).
struct Route {
    std::string_view error;
    const Command* command = nullptr;
};
Route RouteOf(std::string_view message);

}  // namespace command
