// The self-update: checks the release gateway for a newer build of the
// launcher, downloads it (at most 128 MiB, stopped by the launcher's exit)
// and verifies it (its SHA-256, and its minisign signature in the prehashed
// form by one of the release keys given at build time, whose trusted comment
// names the release's version), installs it in the data folder as the
// installed launcher in one step (keeping the one it replaces as
// "Launcher.old" until the new one has started), starts it and ends this
// process; never while an update run or a generator run is under way, which
// it waits for. A build without a release key installs nothing. Checks run
// once at start-up, periodically after that, and whenever a page names the
// gateway; outcomes are logged and told to the pages as events. Also answers
// the page's question for the version.
//
// Thread-safety: every function may be called from any thread. One check
// runs at a time: a check that finds another one running is dropped, not
// queued.
#pragma once

#include <chrono>
#include <string>

namespace selfupdate {

// How often the periodic task checks.
inline constexpr std::chrono::milliseconds kCheckPeriod = std::chrono::minutes(30);

// Handler of "getVersionLauncher": broadcasts {"command":"getVersionLauncher",
// "version":N} with this build's version; the message is not read.
void GetVersionLauncher(std::string message);

// Handler of "rememberGateway": stores the "release" address of the message
// as the gateway, then checks with the result told to the pages (even when
// the address was not kept).
void Remember(std::string message);

// One check whose result, up to date included, is told to the pages. The
// start-up runs it on a task of its own.
void Check();

// Starts the periodic task and returns at once: a told check at once, then
// one check every `period` (only logged when up to date), for the life of
// the process. While a check runs at most one tick waits; later ones are
// dropped.
void Start(std::chrono::milliseconds period = kCheckPeriod);

// The launcher is exiting: a check under way stops (a partial download is
// deleted) and no other begins. Waits up to `kExitWait` for a check to end.
void StopForExit();
inline constexpr std::chrono::milliseconds kExitWait = std::chrono::seconds(3);

// At start-up, before the port is taken: whether a self-update started this
// launcher (its mark is removed on the way). Such a launcher waits up to
// `kRestartWait` for the one that started it to free the port.
bool StartedBySelfUpdate();
inline constexpr std::chrono::milliseconds kRestartWait = std::chrono::seconds(10);

// At start-up, once this launcher holds the port: the launcher it replaced
// ("Launcher.old") and downloads an earlier launcher left unfinished go.
void RemoveLeftovers();

}  // namespace selfupdate
