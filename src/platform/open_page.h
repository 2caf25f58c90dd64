// Opening a web address in the user's default browser: the command
// interpreter's "start" on Windows, xdg-open on Linux. The program is started
// and not waited for. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace platform {

// An error when the opener can't be started (or, on Windows, when the address
// holds characters the command interpreter would act on).
Status OpenPage(std::string_view address);

}  // namespace platform
