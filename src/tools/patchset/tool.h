// The parts of the patchset tool: its two commands and their output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "generation/generation.h"

namespace patchset_tool {

// Exit statuses shared by the commands.
inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;   // some files failed, or the folder is not in line
inline constexpr int kTrouble = 2;  // bad usage, or the work could not be done at all

int RunBuild(const std::vector<std::string>& arguments);
int RunVerify(const std::vector<std::string>& arguments);
int RunMirrors(const std::vector<std::string>& arguments);

// The arguments of a command: positional ones, "--jobs N", for verify
// "--key FILE" and for build "--mirror URL[=WEIGHT]" (repeatable).
struct Arguments {
    std::vector<std::string> positional;
    unsigned jobs = 0;
    std::string key;
    std::vector<patchset::Mirror> mirrors;
    bool help = false;
    std::string error;  // set when the arguments are not usable
};
Arguments ParseArguments(std::string_view command, const std::vector<std::string>& arguments);

void Print(std::string_view text);       // standard output, as it is
void PrintError(std::string_view text);  // standard error, one line
// Where `Print` and `PrintError` write instead of the standard streams (for
// tests); an empty sink puts the standard streams back.
enum class Stream { output, error };
void RedirectOutput(std::function<void(Stream, std::string_view)> sink);
// A run's time for people: "850ms", "12.34s", "3m20.5s".
std::string ElapsedText(std::chrono::nanoseconds elapsed);
// A size in bytes as "512 B", "12.5 KiB", "1.2 GiB".
std::string SizeText(std::uint64_t bytes);
// True for an http:// or https:// address (any letter case).
bool IsWebAddress(std::string_view text);

// The lines of "patchset verify" that tell what the files of `differences`
// come to, each whole and with delta updates, and their totals; empty when
// nothing differs. A file without pieces, or without a readable local copy,
// counts whole in both totals. `manifest` is as given, `manifestFile` the
// manifest on disk; the published files lie beside it.
std::string FetchSizesReport(const std::filesystem::path& client, const std::string& manifest,
                             const std::filesystem::path& manifestFile,
                             const std::vector<generation::Difference>& differences, unsigned jobs);
// The lines of "patchset verify" about the hosts of the patch set whose
// manifest `manifest` (an http(s) address) was fetched into `manifestFile`:
// the manifest's folder and each mirror it lists, one line each (reachable,
// how many published files differ from the manifest, the time to the first
// byte of its manifest). `allServe` tells whether every host serves every file.
std::string HostsReport(const std::string& manifest, const std::filesystem::path& manifestFile,
                        unsigned jobs, bool& allServe);
// An address with any user name or password in it replaced by "***".
std::string RedactUrl(std::string_view url);

}  // namespace patchset_tool
