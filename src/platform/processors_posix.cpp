// Logical processors from the affinity mask (sched_getaffinity).
#include <sched.h>
#include <unistd.h>

#include "platform/processors.h"

namespace platform {

unsigned LogicalProcessorCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    // Also reached when sched_getaffinity fails, as it does where the kernel's mask is larger than
    // a fixed-size cpu_set_t; a sysconf result of -1 becomes 1.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace platform
