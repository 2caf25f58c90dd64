// The launcher's life: the start-up steps in their order, then serving.
#pragma once

namespace launcher {

// Runs the launcher; returns the process's exit status.
int Run();

}  // namespace launcher
