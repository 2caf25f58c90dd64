// Listening-socket options that differ between the systems. On Windows no
// second socket may share the launcher's port (SO_EXCLUSIVEADDRUSE), so a
// second instance's listen fails; on POSIX SO_REUSEADDR only allows a quick
// restart past TIME_WAIT, never two listeners.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace platform {

// Applies the options to an open, not yet bound socket (its native handle).
Status PrepareListeningSocket(std::uintptr_t nativeSocket);

}  // namespace platform
