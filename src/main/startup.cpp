// Start-up, in this order: the log, the local endpoint's port (a launcher
// started by a self-update waits for the one that started it to free it), the
// self-update's leftovers, the tray, the settings, the self-update checks, the
// "started" line, the URL scheme, then serving the endpoint for the life of
// the process. Process-wide state of the modules (connection registry,
// settings defaults, idle run state) is static and ready before this runs.
#include "main/startup.h"

#include <chrono>
#include <thread>

#include "callregistry/callregistry.h"
#include "command/command.h"
#include "config/config.h"
#include "log/log.h"
#include "main/tray_menu.h"
#include "selfupdate/selfupdate.h"
#include "sockets/sockets.h"
#include "tasks/tasks.h"

namespace launcher {

namespace {

// The port; for a launcher that a self-update started, retried until the
// launcher that started it has ended (it holds the port while it drains its
// log), for up to `kRestartWait`.
Result<std::shared_ptr<sockets::Endpoint>> listenAfterRestart() {
    const bool restarted = selfupdate::StartedBySelfUpdate();
    const auto deadline = std::chrono::steady_clock::now() + selfupdate::kRestartWait;
    Result<std::shared_ptr<sockets::Endpoint>> endpoint = sockets::Listen();
    while (!endpoint && restarted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        endpoint = sockets::Listen();
    }
    return endpoint;
}

}  // namespace

void Run() {
    logging::Open();
    // The port first: a second launcher (every "web-launcher:" link starts
    // one) must end before it starts a tray, reads the settings or asks the
    // gateway for a release.
    Result<std::shared_ptr<sockets::Endpoint>> endpoint = listenAfterRestart();
    if (!endpoint) {
        logging::Line(endpoint.error());
        logging::EndProcess(0);
    }
    // Only now is the new launcher known to run: the one it replaced can go.
    selfupdate::RemoveLeftovers();
    if (Status started = tasks::Start([] { traymenu::Run(selfupdate::StopForExit); }); !started) {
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
