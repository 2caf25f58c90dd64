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

void Selected(std::string message) {
    if (message == "undefined") {
        notice::SendError("Вы прислали пустую команду");
        return;
    }
    uMessage envelope;
    if (!json::Read(message, envelope)) {
        notice::SendError("Ошибка чтения json запроса");
        return;
    }
    if (envelope.Command.size() < 9 || envelope.Command.size() > 25) {
        return;
    }
    const Command* found = FindCommand(envelope.Command);
    if (found == nullptr) {
        return;
    }
    bool queued = true;
    switch (found->runs) {
        case Runs::readingTask:
            found->handler(std::move(message));
            break;
        case Runs::newTask:
            queued = tasks::Submit([handler = found->handler] { handler(std::string()); });
            break;
        case Runs::newTaskWithMessage:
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
