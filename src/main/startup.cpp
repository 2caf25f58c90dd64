// Start-up, in this order: the log, the local endpoint's port, the tray, the
// settings, the self-update checks, the "started" line, the URL scheme, then
// serving the endpoint for the life of the process. Process-wide state of the
// modules (connection registry, settings defaults, idle run state) is static
// and ready before this runs.
#include "main/startup.h"

#include "callregistry/callregistry.h"
#include "command/command.h"
#include "config/config.h"
#include "main/log.h"
#include "main/tray_menu.h"
#include "selfupdate/selfupdate.h"
#include "sockets/sockets.h"
#include "tasks/tasks.h"

namespace launcher {

void Run() {
    logging::Open();
    // The port first: a second launcher (every "web-launcher:" link starts
    // one) must end before it starts a tray, reads the settings or asks the
    // gateway for a release.
    Result<std::shared_ptr<sockets::Endpoint>> endpoint = sockets::Listen();
    if (!endpoint) {
        logging::Line(endpoint.error());
        logging::EndProcess(0);
    }
    if (Status started = tasks::Start(traymenu::Run); !started) {
        logging::Line(started.error());
    }
    config::LoadConfig();
    if (Status started = tasks::Start(selfupdate::Check); !started) {
        logging::Line(started.error());
    }
    selfupdate::Start();

    logging::Line("Лаунчер запущен");
    callregistry::AddCall();

    const Status served = sockets::Serve(std::move(*endpoint), command::Selected);
    logging::Line(served.error());
    logging::EndProcess(0);
}

}  // namespace launcher
