// "patchset mirrors": replaces the list of mirrors in a built manifest, before
// it is signed.
#include "platform/paths.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

namespace {

// Swaps the mirror list inside an existing manifest without publishing anything again. RunMirrors
// takes the first positional argument as the manifest and the rest as mirrors, and parses them all
// before WriteMirrors is called, so a mistake in any of them leaves the manifest as it was.
// Afterwards it prints the new list with the user part of the addresses hidden.
constexpr std::string_view kMirrorsHelp =
    "Usage: patchset mirrors MANIFEST [URL[=WEIGHT]]...\n"
    "\n"
    "Replaces the table \"mirrors\" of the manifest MANIFEST (a client.db that\n"
    "patchset build wrote) with the hosts given: each URL is the base address\n"
    "under which another host serves the same published files, as the page's\n"
    "storage address is; WEIGHT (1 to 1000, default 1) is its share of the work,\n"
    "the storage address counting 1. With no URL the table is removed. Sign the\n"
    "manifest afterwards: a signature made before no longer holds.\n"
    "\n"
    "Options:\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 when the table was replaced; 2 on bad usage or when MANIFEST\n"
    "is no manifest or can't be rewritten (it is then unchanged).\n";

}  // namespace

// Has two results only: kSuccess once the table is written (or the help shown), and kTrouble for
// everything else.
int RunMirrors(const std::vector<std::string>& arguments) {
    const Arguments parsed = ParseArguments("mirrors", arguments);
    if (parsed.help) {
        Print(kMirrorsHelp);
        return kSuccess;
    }
    if (!parsed.error.empty()) {
        PrintError(parsed.error);
        return kTrouble;
    }
    if (parsed.positional.empty()) {
        PrintError("patchset mirrors: expected MANIFEST (see patchset mirrors --help)");
        return kTrouble;
    }
    std::vector<patchset::Mirror> mirrors;
    // Starts at 1 because position 0 is the manifest. With no further arguments the list stays
    // empty, and that is a valid request: it removes the table.
    for (std::size_t i = 1; i < parsed.positional.size(); ++i) {
        Result<patchset::Mirror> mirror = patchset::ParseMirror(parsed.positional[i]);
        if (!mirror) {
            PrintError("patchset mirrors: " + mirror.error());
            return kTrouble;
        }
        mirrors.push_back(std::move(*mirror));
    }
    // The same limit that ParseArguments applies to --mirror of the build command; here the
    // mirrors are positional, so it has to be tested again.
    if (mirrors.size() > patchset::kMaxMirrors) {
        PrintError("patchset mirrors: at most " + std::to_string(patchset::kMaxMirrors) +
                   " mirrors");
        return kTrouble;
    }
    const std::filesystem::path manifest = platform::PathFromUtf8(parsed.positional[0]);
    if (Status written = patchset::WriteMirrors(manifest, mirrors); !written) {
        PrintError("patchset mirrors: " + written.error());
        return kTrouble;
    }
    Print("mirrors: " + std::to_string(mirrors.size()) + " in " + parsed.positional[0] + "\n");
    for (const patchset::Mirror& mirror : mirrors) {
        // An address may carry a user name and password, which must not end up in a console log.
        Print("  " + RedactUrl(mirror.url) + " weight " + std::to_string(mirror.weight) + "\n");
    }
    return kSuccess;
}

}  // namespace patchset_tool
