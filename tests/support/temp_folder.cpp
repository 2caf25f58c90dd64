/*
 * Gives each test a scratch folder of its own and can redirect the variables that place the
 * launcher's data folder into it. TempFolder creates a new folder and removes it with its contents
 * on destruction. TempDataFolder builds on it: it saves three environment variables, overwrites
 * them, and restores them before the scratch folder goes. These variables belong to the whole
 * process, so two such fixtures must be nested, not interleaved.
 */
#include "support/temp_folder.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace testing_support {

TempFolder::TempFolder() {
    for (;;) {
        path_ =
            platform::TempFolder() / ("launcher-test-" + std::to_string(platform::RandomUint32()));
        // The call returns false when the folder already exists, so a number that is taken leads
        // to another draw.
        if (std::filesystem::create_directories(path_)) {
            break;
        }
    }
}

TempFolder::~TempFolder() {
    // Each entry is removed once, deepest first, and failures are passed
    // over: a file some test still holds open (Windows won't delete those)
    // must not make the clean-up spin.
    std::error_code ec;
    // The walk lists a folder before its contents, so going through this list backwards empties
    // each folder before its own turn.
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Undo read-only marks some tests leave, so the entry can go.
        std::error_code ignored;
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        entries.push_back(it->path());
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        std::filesystem::remove(*entry, ec);
    }
    std::filesystem::remove(path_, ec);
}

TempDataFolder::TempDataFolder()
    : savedProfile_(platform::Environment("USERPROFILE")),
      savedHome_(platform::Environment("HOME")),
      savedDataHome_(platform::Environment("XDG_DATA_HOME")) {
    platform::SetEnvironment("USERPROFILE", platform::Utf8(scratch_.path() / "profile"));
    platform::SetEnvironment("HOME", platform::Utf8(scratch_.path() / "home"));
    platform::SetEnvironment("XDG_DATA_HOME", platform::Utf8(scratch_.path() / "xdg-data"));
}

// The members are destroyed after this body, so the variables no longer point into the scratch
// folder when it is removed.
TempDataFolder::~TempDataFolder() {
    platform::SetEnvironment("USERPROFILE", savedProfile_);
    platform::SetEnvironment("HOME", savedHome_);
    platform::SetEnvironment("XDG_DATA_HOME", savedDataHome_);
}

std::filesystem::path TempDataFolder::dataFolder() const {
    return platform::DataFolderBase();
}

std::string ReadFile(const std::filesystem::path& path) {
    // A file that can't be opened reads as an empty string, which lets callers poll for a file
    // that doesn't exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace testing_support
