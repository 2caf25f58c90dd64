// The settings record, config.json, and the commands that read and change them.
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "config/config.h"
#include "config/options_internal.h"
#include "datafolder/datafolder.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sockets/sockets.h"

namespace config {

namespace {

// The request of "setConfig", read twice: first its name, then its value as
// the kind that name takes.
template <class Kind>
struct setConfigParam {
    std::string Param;
    Kind Value{};
};
template <class Kind>
constexpr auto jsonFields(const setConfigParam<Kind>*) {
    return std::tuple{json::field("param", &setConfigParam<Kind>::Param, json::Omit::whenEmpty),
                      json::field("value", &setConfigParam<Kind>::Value, json::Omit::whenEmpty)};
}
// Only the name; the value is left for the second reading.
struct setConfigName {
    std::string Param;
};
constexpr auto jsonFields(const setConfigName*) {
    return std::tuple{json::field("param", &setConfigName::Param)};
}

// Guards currentConfig, and every write of config.json, so that the file
// always holds one whole record and never two writers at once.
std::mutex configLock;
launcherConfig currentConfig;

// Writes `config` to a scratch file beside config.json and moves it over
// config.json, so an interrupted save leaves the previous file whole. Any
// failure ends the process. Caller holds configLock.
void SaveConfig(const launcherConfig& config) {
    const std::filesystem::path file = datafolder::HomeDir("config.json");
    if (file.empty()) {
        logging::Fatal("config.json: the data folder is not available");
    }
    Result<std::string> text = json::EncodeIndented(config);
    if (!text) {
        logging::Fatal(text.error());
    }
    if (Status saved = platform::ReplaceFileContents(file, *text + "\n", 0666); !saved) {
        logging::Fatal(saved.error());
    }
}

// The settings "setConfig" changes, by exact name; any other name changes
// nothing (its value is read as a truth value, as the switches' is).
struct Switch {
    std::string_view param;
    bool launcherConfig::*member;
};
const Switch kSwitches[] = {
    {"autoStartLauncher", &launcherConfig::AutoStartLauncher},
    {"autoUpdateLauncher", &launcherConfig::AutoUpdateLauncher},
    {"isClientFilesArchive", &launcherConfig::IsClientFilesArchive},
};
struct Limit {
    std::string_view param;
    std::uint32_t launcherConfig::*member;
};
const Limit kLimits[] = {
    {"downloadSpeedLimit", &launcherConfig::DownloadSpeedLimit},
    {"downloadSpeedLimitWhilePlaying", &launcherConfig::DownloadSpeedLimitWhilePlaying},
};

const Limit* FindLimit(std::string_view param) {
    for (const Limit& limit : kLimits) {
        if (limit.param == param) {
            return &limit;
        }
    }
    return nullptr;
}

// Sets the switch that `param` names exactly; other names change nothing.
// Caller holds configLock.
void EditConfig(launcherConfig& config, std::string_view param, bool value) {
    for (const Switch& entry : kSwitches) {
        if (entry.param == param) {
            config.*entry.member = value;
        }
    }
    if (param == "autoStartLauncher") {
        // Also when the value was set already: the entry may have been removed by hand.
        detail::ApplyAutostartLater(value);
    }
}

// A config.json that can't be read (cut short by a power cut, emptied, edited
// by hand) is kept for a look as config.json.broken, replacing an older one,
// and the launcher goes on with the defaults rather than failing every start.
void SetBrokenConfigAside(const std::filesystem::path& file, const std::string& error) {
    std::filesystem::path broken = file;
    broken += ".broken";
    if (Status moved = platform::RenameOver(file, broken); !moved) {
        logging::Linef("config.json can't be read (%s) nor moved aside: %s; using the defaults",
                       error, moved.error());
        return;
    }
    logging::Linef("config.json can't be read (%s): moved to %s; using the defaults", error,
                   broken);
}

}  // namespace

void LoadConfig() {
    launcherConfig loaded;
    const std::filesystem::path file = datafolder::HomeDir("config.json");
    if (!file.empty()) {
        std::ifstream in(platform::SystemPath(file), std::ios::binary);
        if (in) {
            Status read = json::ReadFirst(in, loaded);
            in.close();
            if (!read) {
                SetBrokenConfigAside(file, read.error());
                loaded = launcherConfig{};
            }
        }
    }
    // "command" belongs to the reply only, never to the stored record.
    loaded.Command.clear();
    std::lock_guard guard(configLock);
    currentConfig = loaded;
}

std::string GatewayURL() {
    std::lock_guard guard(configLock);
    return currentConfig.GatewayURL;
}

bool IsClientFilesArchive() {
    std::lock_guard guard(configLock);
    return currentConfig.IsClientFilesArchive;
}

void RememberGateway(std::string_view text) {
    const std::optional<std::string> address = detail::GatewayAddressOf(text);
    if (!address) {
        return;
    }
    std::lock_guard guard(configLock);
    if (*address == currentConfig.GatewayURL) {
        return;
    }
    currentConfig.GatewayURL = *address;
    SaveConfig(currentConfig);
}

SpeedLimits DownloadSpeedLimits() {
    std::lock_guard guard(configLock);
    return {currentConfig.DownloadSpeedLimit, currentConfig.DownloadSpeedLimitWhilePlaying};
}

void SetConfig(std::string message) {
    setConfigName name;
    if (Status read = json::Read(message, name); !read) {
        logging::Line(read.error());
        return;
    }
    // A limit takes a whole number of KiB per second; a negative one, a
    // fraction or a truth value is refused like any member of the wrong type.
    if (const Limit* limit = FindLimit(name.Param)) {
        setConfigParam<std::uint32_t> request;
        if (Status read = json::Read(message, request); !read) {
            logging::Line(read.error());
            return;
        }
        std::lock_guard guard(configLock);
        currentConfig.*limit->member = request.Value;
        SaveConfig(currentConfig);
        return;
    }
    setConfigParam<bool> request;
    if (Status read = json::Read(message, request); !read) {
        logging::Line(read.error());
        return;
    }
    std::lock_guard guard(configLock);
    EditConfig(currentConfig, request.Param, request.Value);
    SaveConfig(currentConfig);
}

void GetAllConfig(std::string) {
    launcherConfig reply;
    {
        std::lock_guard guard(configLock);
        reply = currentConfig;
    }
    reply.Command = "getAllConfig";
    sockets::Send(reply, true);
}

}  // namespace config
