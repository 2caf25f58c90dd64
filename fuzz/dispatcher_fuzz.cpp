// Raw page messages through the dispatcher's envelope rules and, for a command
// that takes its message, through that handler's request reading and the pure
// steps that follow it (no file, store, network or program is touched).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command/command.h"
#include "config/options_internal.h"
#include "download/manifest.h"
#include "files/files.h"
#include "game/program_path.h"
#include "generation/generation.h"
#include "json/json.h"

namespace {

// The requests whose records are private to their handler's file, with the
// same members and JSON names; the rest are the modules' own records.
struct setConfigRequest {
    // The member initialisers in these records matter: a reading that fails part way leaves the
    // remaining members as they were, and the record is written back afterwards, so a number or
    // flag without one would be read uninitialised.
    std::string Param;
    bool Value = false;
};
// The unnamed pointer only selects the overload for its record type; nothing is read through it.
constexpr auto jsonFields(const setConfigRequest*) {
    return std::tuple{json::field("param", &setConfigRequest::Param, json::Omit::whenEmpty),
                      json::field("value", &setConfigRequest::Value, json::Omit::whenEmpty)};
}
struct folderRequest {
    std::string Dirname;
};
constexpr auto jsonFields(const folderRequest*) {
    return std::tuple{json::field("dirname", &folderRequest::Dirname)};
}
struct removalRequest {
    std::int64_t DirID = 0;
    std::string Chronicle;
    std::int64_t ServerID = 0;
};
constexpr auto jsonFields(const removalRequest*) {
    // The JSON keys are the contract with the page and are not uniform: the folder id is "dir_id"
    // here but "dir" in gameRequest, so a key must not be derived from its member name.
    return std::tuple{json::field("dir_id", &removalRequest::DirID),
                      json::field("chronicle", &removalRequest::Chronicle),
                      json::field("serverID", &removalRequest::ServerID)};
}
struct defaultRequest {
    std::int64_t ServerIdDefault = 0;
    std::string Chronicle, Domain;
    std::int64_t ServerID = 0, DefaultDir = 0, HashPatch = 0;
};
constexpr auto jsonFields(const defaultRequest*) {
    return std::tuple{json::field("selectServerIdDefault", &defaultRequest::ServerIdDefault),
                      json::field("chronicle", &defaultRequest::Chronicle),
                      json::field("domain", &defaultRequest::Domain),
                      json::field("serverID", &defaultRequest::ServerID),
                      json::field("default_dir", &defaultRequest::DefaultDir),
                      json::field("hash_patch", &defaultRequest::HashPatch)};
}
struct listRequest {
    std::string Chronicle;
    std::int64_t ServerID = 0;
};
constexpr auto jsonFields(const listRequest*) {
    return std::tuple{json::field("chronicle", &listRequest::Chronicle),
                      json::field("serverID", &listRequest::ServerID)};
}
struct gameRequest {
    std::string Command, Application, Args;
    std::int64_t DirID = 0;
};
constexpr auto jsonFields(const gameRequest*) {
    return std::tuple{json::field("command", &gameRequest::Command),
                      json::field("application", &gameRequest::Application),
                      json::field("args", &gameRequest::Args),
                      json::field("dir", &gameRequest::DirID)};
}
struct gatewayRequest {
    std::string Release;
};
constexpr auto jsonFields(const gatewayRequest*) {
    return std::tuple{json::field("release", &gatewayRequest::Release)};
}

// Calls abort() itself rather than using assert, so a broken rule stops the fuzzer in builds with
// NDEBUG too.
void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Reads `message` as the handler does (a failed reading keeps what was
// filled, as several handlers go on with it) and writes the record back.
template <class Request>
Request Decode(std::string_view message) {
    Request request;
    (void)json::Read(message, request);
    // This holds for half-filled records as well: whatever Read leaves behind after bad input must
    // still be encodable.
    Check(json::Encode(request).ok());
    return request;
}

// The request reading behind each command that takes its message.
void DecodeRequest(std::string_view command, std::string_view message) {
    // A command that matches no branch is skipped silently, so a new command that takes its
    // message needs a branch here to have its request fuzzed.
    if (command == "setConfig") {
        Decode<setConfigRequest>(message);
    } else if (command == "getDirectory") {
        Decode<folderRequest>(message);
    } else if (command == "removeClientDir") {
        Decode<removalRequest>(message);
    } else if (command == "setDefaultServer") {
        Decode<defaultRequest>(message);
    } else if (command == "saveDirectoryClient") {
        Decode<files::ClientChronicleSave>(message);
    } else if (command == "getPathDirectoryChronicle") {
        Decode<listRequest>(message);
    } else if (command == "startGame") {
        const auto request = Decode<gameRequest>(message);
        // Both styles run on whatever host the fuzzer is built for. The result is dropped, so this
        // looks only for crashes, with the folder fixed and the application name taken from the
        // input.
        for (const game::PathStyle style : {game::PathStyle::windows, game::PathStyle::posix}) {
            game::ProgramPath("C:\\Games\\Client\\", request.Application, style);
        }
    } else if (command == "rememberGateway") {
        const auto request = Decode<gatewayRequest>(message);
        // A release that yields no address is an accepted outcome; one that does yield an address
        // must carry a scheme separator.
        if (const auto address = config::detail::GatewayAddressOf(request.Release)) {
            Check(address->find("://") != std::string::npos);
        }
    } else if (command == "startGenerationArchive") {
        Decode<generation::GenerationRequest>(message);
    } else if (command == "start_client_update") {
        const auto request = Decode<download::updateLinker>(message);
        const download::Data server = download::resolveServer(request);
        // A disabled server may hold anything. An enabled one needs a list and a storage ending in
        // a slash, which also rules out an empty storage.
        Check(!server.Enabled || (!server.List.empty() && server.Storage.ends_with('/')));
        if (server.Enabled) {
            download::RowLink(server, "system/a.dat.gzip");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view borrows the fuzzer's buffer, which has no terminating zero and may be empty.
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const command::Route route = command::RouteOf(message);
    if (!route.error.empty()) {
        // An error and a command exclude each other. With neither, the message is simply ignored
        // below.
        Check(route.command == nullptr);
        return 0;
    }
    if (route.command == nullptr) {
        return 0;
    }
    // The bounds are the lengths of real names: "setConfig" has 9 characters and
    // "getPathDirectoryChronicle" has 25. A command with a shorter or longer name needs them
    // widened.
    Check(route.command->name.size() >= 9 && route.command->name.size() <= 25);
    // Compares addresses, not names, so the lookup must lead back to the very same entry; a second
    // entry with the same name could break this.
    Check(command::FindCommand(route.command->name) == route.command);
    if (route.command->runs == command::Runs::newTaskWithMessage) {
        // The request is read from the whole message, the same text that RouteOf was given.
        DecodeRequest(route.command->name, message);
    }
    return 0;
}
