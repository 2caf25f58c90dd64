// The game start: the "startGame" command looks up a registered client folder
// and starts the program inside it through the system's elevated start (the
// elevation prompt on Windows). Nothing starts when the folder isn't
// registered, nor a program whose path leads out of its folder. It answers
// only when something fails.
//
// The programs it started are watched, so the update can tell whether a game
// runs (and hold the lower speed limit then).
//
// Thread-safety: any number of starts may run at once, each on its own task
// (two quick requests start two programs); `IsPlaying` may be asked from any
// thread. The list of started programs has a lock of its own.
#pragma once

#include <string>

namespace game {

// Handler of "startGame": the whole message {"application", "args", "dir"}.
void Start(std::string message);

// Whether a program started by "startGame" still runs.
bool IsPlaying();

}  // namespace game
