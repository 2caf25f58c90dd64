// A launcher cut down to its self-update, for the install-and-restart test:
// remembers the gateway given as its first argument and runs one check in the
// data folder of its environment, trusting the release key given as its
// second (the tests' own key, which no build of the launcher holds). While
// the file named by an optional third argument exists, a run counts as under
// way. A check that installs a new launcher ends the process with 0; any
// other outcome returns 3.
#include <filesystem>

#include "config/config.h"
#include "main/log.h"
#include "selfupdate/check.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        return 2;
    }
    const Result<signature::KeySet> keys = signature::ParsePublicKeys(argv[2]);
    if (!keys) {
        return 2;
    }
    logging::Open();
    config::RememberGateway(argv[1]);
    selfupdate::Trust trust{*keys, nullptr, std::chrono::milliseconds(20)};
    if (argc == 4) {
        trust.runUnderWay = [busy = std::filesystem::path(argv[3])] {
            std::error_code ec;
            return std::filesystem::exists(busy, ec);
        };
    }
    selfupdate::checkWith(selfupdate::Announce::on, trust);
    return 3;
}
