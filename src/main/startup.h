// The launcher's life: the start-up steps in their order, then serving.
#pragma once

namespace launcher {

// Runs the launcher; never returns: every way out ends the process.
[[noreturn]] void Run();

}  // namespace launcher
