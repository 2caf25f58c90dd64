// "startGame": the registered folder's program, started elevated.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "files/files.h"
#include "game/game.h"
#include "game/program_path.h"
#include "json/json.h"
#include "log/log.h"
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

struct StartedGames {
    // Guards programs.
    std::mutex lock;
    std::vector<std::shared_ptr<platform::StartedProgram>> programs;
};

StartedGames& Games() {
    static StartedGames games;
    return games;
}

// Forgets the programs that have ended. Caller holds the games' lock.
void ForgetEndedLocked(StartedGames& games) {
    std::erase_if(games.programs, [](const auto& program) { return !program->Running(); });
}

}  // namespace

bool IsPlaying() {
    StartedGames& games = Games();
    std::lock_guard<std::mutex> hold(games.lock);
    ForgetEndedLocked(games);
    return !games.programs.empty();
}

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

    Result<std::shared_ptr<platform::StartedProgram>> started =
        platform::StartElevated(*program, request.Args, directory);
    if (!started) {
        notice::SendError(started.error());
        return;
    }
    StartedGames& games = Games();
    std::lock_guard<std::mutex> hold(games.lock);
    ForgetEndedLocked(games);
    games.programs.push_back(std::move(*started));
}

}  // namespace game
