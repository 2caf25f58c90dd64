// Local time on Windows: the offset is the local calendar reading taken as if
// it were UTC, minus the instant itself.
#include <time.h>

#include "platform/clock.h"

namespace platform {

LocalTime ToLocalTime(std::time_t at) {
    LocalTime local;
    localtime_s(&local.fields, &at);
    std::tm copy = local.fields;
    local.offsetSeconds = static_cast<long>(_mkgmtime(&copy) - at);
    return local;
}

}  // namespace platform
