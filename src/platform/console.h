// What a console program needs from the system: its arguments as UTF-8,
// whether an output stream is a terminal, and UTF-8 output on the console.
// Used by the command-line tools only; the launcher has no console. Safe from
// any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments after the program name, as UTF-8 (on Windows read
// from the wide command line, so that any file name comes through).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

enum class OutputStream { standardOutput, standardError };
bool IsTerminal(OutputStream stream);

// Lets the console show UTF-8 output (a no-op where it always does).
void UseUtf8Console();

}  // namespace platform
