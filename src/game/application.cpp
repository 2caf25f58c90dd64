// "startGame": the registered folder's program, started elevated.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "files/files.h"
#include "game/game.h"
#include "game/program_path.h"
#include "json/json.h"
#include "main/log.h"
#include "notice/notice.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace game {

namespace {

struct startRequest {
    std::string Command;
    std::string Application;  // relative to the client folder
    std::string Args;         // the program's command line, passed on as it is
    std::int64_t DirID = 0;
};
constexpr auto jsonFields(const startRequest*) {
    return std::tuple{json::field("command", &startRequest::Command),
                      json::field("application", &startRequest::Application),
                      json::field("args", &startRequest::Args),
                      json::field("dir", &startRequest::DirID)};
}

}  // namespace

void Start(std::string message) {
    startRequest request;
    // A request read only in part is still tried with what it gave: the
    // lookup of a missing folder id then fails with its own reply.
    if (const Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
    }

    // Nothing starts without its registered folder: the lookup has told the
    // pages why.
    Result<files::ClientChronicleSave> save = files::GetDirID(request.DirID);
    if (!save) {
        logging::Line(save.error());
        return;
    }
    const Result<std::string> program =
        ProgramInFolder(save->Dir, request.Application, pagepaths::NativePathStyle());
    if (!program) {
        notice::SendError(program.error());
        return;
    }

    // The program runs in the launcher's own working folder, not the client's.
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    const std::string directory = ec ? std::string() : platform::Utf8(here);

    if (const Status started = platform::StartElevated(*program, request.Args, directory);
        !started) {
        notice::SendError(started.error());
    }
}

}  // namespace game
