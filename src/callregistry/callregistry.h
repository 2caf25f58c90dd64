// The "web-launcher" URL scheme, registered for the current user on every
// start so that its links start the running executable (a launcher that was
// moved or replaced registers its new place), with the friendly name
// "Kelvarn". A start through such a link is a plain start: the launcher reads
// no command line.
//
// Thread-safety: no state of its own; called once, on the main task, during
// start-up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace callregistry {

// Registers the scheme for the running executable; every failure is one log
// line holding the error's text, and none stops the start.
void AddCall();

// Registers the scheme for `executable` (absolute); returns the failures'
// texts in the order met, empty when everything was written.
std::vector<std::string> Register(const std::filesystem::path& executable);

}  // namespace callregistry
