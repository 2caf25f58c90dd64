// Durations as the log writes them: "1h2m3.5s", "2m5.25s", "1.5s", "12.3ms".
#include <cstdint>
#include <string>

#include "generation/generation.h"

namespace generation {

namespace {

// `value` / 10^digits with the fraction's trailing zeros dropped.
std::string Decimal(std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) {
        scale *= 10;
    }
    std::string text = std::to_string(value / scale);
    std::string fraction = std::to_string(value % scale);
    // Restores the leading zeros that to_string drops: 2050000 with 6 digits splits into 2 and
    // 50000, padded to "050000" and trimmed to "2.05"; unpadded it would read "2.5".
    fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += '.';
        text += fraction;
    }
    return text;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
    const std::int64_t signedCount = duration.count();
    const bool negative = signedCount < 0;
    // Adding 1 before negating keeps the most negative count in range, as its plain negation would
    // overflow. For -5 this gives 4 + 1 = 5.
    const std::uint64_t ns = negative ? static_cast<std::uint64_t>(-(signedCount + 1)) + 1
                                      : static_cast<std::uint64_t>(signedCount);
    std::string text;
    if (ns == 0) {
        return "0s";
    } else if (ns < 1000) {
        text = std::to_string(ns) + "ns";
    } else if (ns < 1000'000) {
        text = Decimal(ns, 3) + "µs";
    } else if (ns < 1000'000'000) {
        text = Decimal(ns, 6) + "ms";
    } else {
        constexpr std::uint64_t kSecond = 1000'000'000, kMinute = 60 * kSecond,
                                kHour = 60 * kMinute;
        const std::uint64_t hours = ns / kHour, minutes = ns % kHour / kMinute;
        if (hours > 0) {
            text += std::to_string(hours) + "h";
        }
        // Once hours are shown, minutes are too, even when zero: 3605 seconds give "1h0m5s".
        if (hours > 0 || minutes > 0) {
            text += std::to_string(minutes) + "m";
        }
        // Seconds are always written, so exactly one minute reads "1m0s"; the nine digits keep
        // every nanosecond.
        text += Decimal(ns % kMinute, 9) + "s";
    }
    return negative ? "-" + text : text;
}

}  // namespace generation
