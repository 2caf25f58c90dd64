// Manifest rows through the download-path rules. Whatever a row's file value
// holds, a path it is given lies inside the client folder, names a file there
// (its final path too, after the ".gzip" ending is taken off), and holds no
// name that Windows would take for something else.
//
// Input: the first byte picks the client folder, the rest is one row's file
// value per line.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "patchset/patchset.h"

namespace {

// The rule under test: each row's download path, or none (rows that alias
// each other get none either).
std::vector<std::optional<std::string>> DownloadPathsOf(std::string_view folder,
                                                        const std::vector<patchset::Client>& rows) {
    return patchset::DownloadPaths(folder, rows);
}

constexpr std::array<std::string_view, 4> kFolders = {"C:/Games/Client/", "D:/Игры/клиент",
                                                      "/home/player/client/", "Z:/g/c1//"};

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// A name that Windows opens as a device or changes on the way: the reserved
// device names with any extension, and names ending with a dot or a space.
bool WindowsAliases(std::string_view name) {
    if (name.back() == '.' || name.back() == ' ') {
        return true;
    }
    std::string stem = Upper(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == device) {
            return true;
        }
    }
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        std::isdigit(static_cast<unsigned char>(stem[3]))) {
        return true;
    }
    // COM and LPT with a superscript digit one, two or three (UTF-8).
    return stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           (stem.substr(3) == "\xC2\xB9" || stem.substr(3) == "\xC2\xB2" ||
            stem.substr(3) == "\xC2\xB3");
}

// `path` is `folder` (without its final "/") followed by one or more names,
// each a file or folder name of its own.
void CheckInside(std::string_view folder, std::string_view path) {
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    Check(path.size() > folder.size() + 1 && path.starts_with(folder) &&
          path[folder.size()] == '/');
    std::string_view rest = path.substr(folder.size() + 1);
    while (true) {
        const std::size_t end = rest.find('/');
        const std::string_view name = rest.substr(0, end);
        Check(!name.empty() && name != "." && name != "..");
        Check(name.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos);
        Check(!WindowsAliases(name));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view folder = kFolders[data[0] % kFolders.size()];
    std::vector<patchset::Client> rows;
    std::string_view lines(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        rows.push_back({std::string(lines.substr(0, end)), 0, "none"});
        lines.remove_prefix(std::min(end + 1, lines.size()));
    }
    const std::vector<std::optional<std::string>> paths = DownloadPathsOf(folder, rows);
    Check(paths.size() == rows.size());
    // No two rows reach one file, whatever the letter case.
    std::set<std::string> reached;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Check(paths[i] == std::nullopt || paths[i] == patchset::DownloadPath(folder, rows[i].File));
        if (!paths[i]) {
            continue;
        }
        const std::string final = patchset::RemoveGzipSuffix(std::string_view(*paths[i]));
        CheckInside(folder, *paths[i]);
        CheckInside(folder, final);
        Check(reached.insert(Upper(*paths[i])).second);
        if (final != *paths[i]) {
            Check(reached.insert(Upper(final)).second);
        }
    }
    return 0;
}
