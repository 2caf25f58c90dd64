// Starting a program the way the user would from the desktop, with raised
// rights where the system has them: on Windows the shell's "runas" verb (the
// elevation prompt); on Linux a direct start, through `wine` for a Windows
// program when Wine is installed. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// A program `StartElevated` started, watched until it ends.
class StartedProgram {
  public:
    virtual ~StartedProgram() = default;
    // False once the program has ended (or when the system gave no way to
    // watch it: the shell handed the start to a program already running).
    virtual bool Running() = 0;
};

// Starts `program` with the parameters `args` (one command-line text) in the
// working folder `folder`; all three are UTF-8. Returns once the program has
// started, without waiting for it. The error is the system's own text for the
// failure, e.g. "File not found." or "No such file or directory".
//
// Windows: ShellExecuteExW "runas", SW_SHOWNORMAL, the process handle kept; a text holding a NUL
// character is passed as a null pointer (so a program path with one fails,
// args with one mean no parameters, a folder with one the shell's default).
// Linux: `args` is split into words by `ShellWords`; a relative program path
// is taken from `folder`; the child (or `wine`) is the program watched.
Result<std::shared_ptr<StartedProgram>> StartElevated(const std::string& program,
                                                      const std::string& args,
                                                      const std::string& folder);

// Splits a command-line text into words as a POSIX shell splits them, but
// without any expansion or substitution: blanks separate words; single quotes
// keep everything literally; double quotes keep everything but "\" before
// "$", "`", '"', "\" or a line break; an unquoted "\" keeps the next
// character ("\" + line break joins lines). "$", "*", ";" and the like are
// ordinary characters. An unterminated quote is an error.
Result<std::vector<std::string>> ShellWords(std::string_view text);

}  // namespace platform
