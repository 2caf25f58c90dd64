// Logical processors from the process affinity mask (GetProcessAffinityMask).
#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform/processors.h"

namespace platform {

unsigned LogicalProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    // The call can succeed with a mask of 0, when the process has threads in several processor
    // groups; GetSystemInfo answers then.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        // One bit per processor: 0b1011 gives 3.
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace platform
