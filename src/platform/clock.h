// Local calendar time of the user's zone, for log lines and written times.
// Stateless; safe from any thread.
#pragma once

#include <ctime>

namespace platform {

struct LocalTime {
    std::tm fields{};        // local calendar fields (tm_year since 1900, ...)
    long offsetSeconds = 0;  // local time minus UTC, in seconds
};

LocalTime ToLocalTime(std::time_t at);

}  // namespace platform
