// The dispatcher's steps: "undefined", the envelope, the name's length, the table.
#include "command/command.h"

#include "json/json.h"
#include "notice/notice.h"
#include "tasks/tasks.h"

namespace command {
namespace {

struct uMessage {
    std::string Command;
};
constexpr auto jsonFields(const uMessage*) {
    return std::tuple{json::field("command", &uMessage::Command)};
}

}  // namespace

Route RouteOf(std::string_view message) {
    // Tested before the JSON read, which this bare word would fail, so that it gets its own error
    // text.
    if (message == "undefined") {
        return {"Вы прислали пустую команду"};
    }
    uMessage envelope;
    if (!json::Read(message, envelope)) {
        return {"Ошибка чтения json запроса"};
    }
    // These bounds fit the table exactly: "getEvents" has 9 bytes and "getPathDirectoryChronicle"
    // 25. A new command outside them would be dropped here without a reply, as an unknown name is
    // below, until the bounds change too.
    if (envelope.Command.size() < 9 || envelope.Command.size() > 25) {
        return {};
    }
    return {{}, FindCommand(envelope.Command)};
}

void Selected(std::string message) {
    const Route route = RouteOf(message);
    if (!route.error.empty()) {
        notice::SendError(route.error);
        return;
    }
    const Command* found = route.command;
    if (found == nullptr) {
        return;
    }
    // Stays true for a reading-task command, which never enters the queue and so can't be answered
    // with kBusy.
    bool queued = true;
    switch (found->runs) {
        case Runs::readingTask:
            found->handler(std::move(message));
            break;
        case Runs::newTask:
            queued = tasks::Submit([handler = found->handler] { handler(std::string()); });
            break;
        case Runs::newTaskWithMessage:
            // The lambda owns the text because the task may run after this call returns; mutable
            // lets it move that text into the handler.
            queued =
                tasks::Submit([handler = found->handler, message = std::move(message)]() mutable {
                    handler(std::move(message));
                });
            break;
    }
    if (!queued) {
        notice::SendError(kBusy);
    }
}

}  // namespace command
