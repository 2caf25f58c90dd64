// Local time on POSIX: localtime_r carries the zone offset itself.
#include "platform/clock.h"

namespace platform {

LocalTime ToLocalTime(std::time_t at) {
    LocalTime local;
    localtime_r(&at, &local.fields);
    local.offsetSeconds = local.fields.tm_gmtoff;
    return local;
}

}  // namespace platform
