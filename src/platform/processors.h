// The number of logical processors this process may run on: those in its
// affinity mask, else the system's count; at least 1. Stateless; safe from any
// thread.
#pragma once

namespace platform {

unsigned LogicalProcessorCount();

}  // namespace platform
