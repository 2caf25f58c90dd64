// The data folder and the registered client folder of an update benchmark.
#include "bench_update.h"

#include "files/files.h"
#include "platform/paths.h"

namespace bench {

void UseDataFolder(const std::filesystem::path& home) {
    std::filesystem::remove_all(home);
    platform::SetEnvironment("HOME", home.string());
    platform::SetEnvironment("XDG_DATA_HOME", (home / "data").string());
}

std::int64_t RegisterFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    files::ClientChronicleSave save;
    // Texts moved in: g++ 12 warns falsely (-Wrestrict) on a literal assigned here.
    save.Chronicle = std::string("bench");
    save.Dir = folder.string();
    save.Domain = std::string("d");
    save.ServerID = 1;
    files::SaveDir(*json::Encode(save));
    return files::ReadFolderList("bench")->Clients->front().ID;
}

}  // namespace bench
