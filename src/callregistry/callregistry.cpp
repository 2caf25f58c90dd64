/*
 * Finds the running executable, makes its path absolute and hands it to the platform's URL scheme
 * registration, logging each failure returned; without a usable path it logs that and registers
 * nothing.
 */
#include "callregistry/callregistry.h"

#include <system_error>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/url_scheme.h"

namespace callregistry {

std::vector<std::string> Register(const std::filesystem::path& executable) {
    return platform::RegisterUrlScheme({
        .scheme = "web-launcher",
        .name = "Kelvarn",
        .executable = executable,
    });
}

void AddCall() {
    const std::filesystem::path running = platform::ExecutablePath();
    if (running.empty()) {
        logging::Line("the path of the running executable is not known");
        return;
    }
    std::error_code ec;
    // The error_code overload reports failure through ec, so it is logged here rather than thrown.
    const std::filesystem::path executable = std::filesystem::absolute(running, ec);
    if (ec) {
        logging::Line(ec.message());
        return;
    }
    for (const std::string& failure : Register(executable)) {
        logging::Line(failure);
    }
}

}  // namespace callregistry
