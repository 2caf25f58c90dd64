// Console services on POSIX: arguments are UTF-8 already, isatty(3).
#include <unistd.h>

#include "platform/console.h"

namespace platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

bool IsTerminal(OutputStream stream) {
    return ::isatty(stream == OutputStream::standardOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void UseUtf8Console() {}

}  // namespace platform
