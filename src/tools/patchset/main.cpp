// patchset: the publisher's tool. "build" makes a patch set from a client
// folder exactly as the launcher's page command does; "verify" tells what an
// update of a client folder would fetch from a manifest.
#include <string>
#include <vector>

#include "platform/console.h"
#include "tools/patchset/tool.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: patchset COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Commands:\n"
    "  build CLIENT_DIR SAVE_DIR   publish the client folder as a patch set in SAVE_DIR\n"
    "  verify CLIENT_DIR MANIFEST  list what an update of CLIENT_DIR would fetch\n"
    "  verify ADDRESS              check every host of a published patch set\n"
    "  mirrors MANIFEST [URL[=WEIGHT]]...\n"
    "                              replace the list of mirrors in a built manifest\n"
    "\n"
    "Run \"patchset COMMAND --help\" for a command's options and exit statuses.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace patchset_tool;
    platform::UseUtf8Console();
    std::vector<std::string> arguments = platform::Utf8Arguments(argc, argv);
    if (arguments.empty()) {
        Print(kUsage);
        return kTrouble;
    }
    const std::string command = arguments.front();
    arguments.erase(arguments.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        Print(kUsage);
        return kSuccess;
    }
    if (command == "build") {
        return RunBuild(arguments);
    }
    if (command == "verify") {
        return RunVerify(arguments);
    }
    if (command == "mirrors") {
        return RunMirrors(arguments);
    }
    PrintError("patchset: unknown command \"" + command + "\" (see patchset --help)");
    return kTrouble;
}
