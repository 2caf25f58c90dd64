// A launcher cut down to its self-update, for the install-and-restart test:
// remembers the gateway given as its one argument and runs one check in the
// data folder of its environment. A check that installs a new launcher ends
// the process with 0; any other outcome returns 3.
#include "config/config.h"
#include "main/log.h"
#include "selfupdate/selfupdate.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    logging::Open();
    config::RememberGateway(argv[1]);
    selfupdate::Check();
    return 3;
}
