// Starting the installed launcher as a process of its own, and the file mode
// an installed program needs. Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform {

// Starts `program` without arguments and lets it go: the same working folder
// and environment as this process, standard streams on the null device, no
// other handle or descriptor passed on (so the new process can take over this
// one's listening port once it ends). On Windows in a new console and process
// group; on POSIX in a session of its own. Nothing waits for it.
Status StartDetached(const std::filesystem::path& program);

// Lets the owner run `file` (POSIX bits 0700); nothing to do on Windows.
Status MakeExecutable(const std::filesystem::path& file);

}  // namespace platform
