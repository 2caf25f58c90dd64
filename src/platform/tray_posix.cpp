// No notification area on Linux yet: the tray is only its message loop, which
// waits for SIGINT or SIGTERM (or `QuitTray`) and then ends like the exit item.
// The signal handler only writes a byte to a pipe; the tray's thread does the rest.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ico_file.h"
#include "platform/tray.h"

namespace platform {
namespace {

// The pipe's writing end while a tray runs, else -1; the signal handler reads it.
std::atomic<int> wakeWriter{-1};
std::atomic<bool> quitRequested{false};

void Wake() {
    const int fd = wakeWriter.load();
    if (fd >= 0) {
        const char byte = 1;
        // Async-signal-safe; a full pipe already holds a wake-up.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

extern "C" void OnEndSignal(int) {
    const int savedErrno = errno;
    if (!quitRequested.exchange(true)) {
        Wake();
    }
    errno = savedErrno;
}

}  // namespace

Status RunTray(TrayCallbacks callbacks) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return Status::Error(std::string("tray: ") + std::strerror(errno));
    }
    wakeWriter.store(fds[1]);

    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previousInt {
    }, previousTerm{};
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);

    // A request that came before the pipe existed still ends the run.
    if (quitRequested.load()) {
        Wake();
    }
    if (callbacks.onReady) {
        callbacks.onReady();
    }
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }

    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    wakeWriter.store(-1);
    ::close(fds[1]);
    ::close(fds[0]);
    if (callbacks.onExit) {
        callbacks.onExit();
    }
    quitRequested.store(false);
    return {};
}

Status SetTrayIcon(std::span<const unsigned char> ico) {
    return ico::ReadImages(ico).status();
}

Status SetTrayTooltip(std::string_view) {
    return {};
}

Status AddTrayItem(std::string_view, std::string_view) {
    return {};
}

void QuitTray() {
    if (!quitRequested.exchange(true)) {
        Wake();
    }
}

}  // namespace platform
