// Start-up, in this order: the log, the tray, the settings, the self-update
// checks, the "started" line, the URL scheme, then the local endpoint for the
// life of the process. Process-wide state of the modules (connection registry,
// settings defaults, idle run state) is static and ready before this runs.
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

int Run() {
    logging::Open();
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

    const Status served = sockets::Serve(command::Selected);
    logging::Line(served.error());
    logging::Flush();
    return 0;
}

}  // namespace launcher
