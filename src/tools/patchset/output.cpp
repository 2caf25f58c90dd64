// Argument parsing and output helpers of the patchset tool.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "tools/patchset/tool.h"

namespace patchset_tool {

// Parses the arguments of the tool's commands and carries all their output. ParseArguments goes
// from left to right and stops at the first mistake, leaving its text in `error`, so callers have
// to look at that before they use the rest. Print and PrintError both go through Write, which
// hands the text to the sink set by RedirectOutput or, without one, to the standard streams; one
// lock covers the sink and the writing. The other functions turn durations, sizes and addresses
// into text for display.
Arguments ParseArguments(std::string_view command, const std::vector<std::string>& arguments) {
    Arguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            parsed.help = true;
        } else if (argument == "--jobs" || argument == "-j") {
            unsigned jobs = 0;
            // Takes the next argument as the value and steps over it; a missing one becomes an
            // empty string, which is refused below.
            const std::string value = i + 1 < arguments.size() ? arguments[++i] : "";
            const auto [end, failed] =
                std::from_chars(value.data(), value.data() + value.size(), jobs);
            // Comparing `end` with the end of the text refuses trailing characters: "8x" parses as
            // 8 but stops before the "x".
            if (value.empty() || failed != std::errc() || end != value.data() + value.size() ||
                jobs == 0 || jobs > 1024) {
                parsed.error =
                    "patchset " + std::string(command) + ": --jobs takes a number from 1 to 1024";
                return parsed;
            }
            parsed.jobs = jobs;
        } else if (argument == "--key" && command == "verify") {
            parsed.key = i + 1 < arguments.size() ? arguments[++i] : "";
            if (parsed.key.empty()) {
                parsed.error = "patchset verify: --key takes the path of a minisign .pub file";
                return parsed;
            }
        } else if (argument == "--mirror" && command == "build") {
            const std::string value = i + 1 < arguments.size() ? arguments[++i] : "";
            Result<patchset::Mirror> mirror = patchset::ParseMirror(value);
            if (!mirror) {
                parsed.error =
                    "patchset build: --mirror takes URL or URL=WEIGHT: " + mirror.error();
                return parsed;
            }
            // Added first and counted afterwards, so exactly kMaxMirrors are still accepted.
            parsed.mirrors.push_back(std::move(*mirror));
            if (parsed.mirrors.size() > patchset::kMaxMirrors) {
                parsed.error =
                    "patchset build: at most " + std::to_string(patchset::kMaxMirrors) + " mirrors";
                return parsed;
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" doesn't get here; it is taken as a positional argument.
            parsed.error = "patchset " + std::string(command) + ": unknown option " + argument +
                           " (see patchset " + std::string(command) + " --help)";
            return parsed;
        } else {
            parsed.positional.push_back(argument);
        }
    }
    return parsed;
}

namespace {

// Guards sink.
std::mutex sinkLock;
// Empty means the standard streams.
std::function<void(Stream, std::string_view)> sink;

// The sink runs with the lock held, so texts from several threads don't mix. For the same reason a
// sink must not call Print, PrintError or RedirectOutput: the mutex isn't recursive.
void Write(Stream stream, std::string_view text) {
    std::lock_guard hold(sinkLock);
    if (sink) {
        sink(stream, text);
    } else if (stream == Stream::output) {
        platform::WriteStdout(text);
    } else {
        platform::WriteStderr(text);
    }
}

}  // namespace

// Waits for a write in progress; once this returns, the previous sink is no longer called. An
// empty function restores the standard streams.
void RedirectOutput(std::function<void(Stream, std::string_view)> newSink) {
    std::lock_guard hold(sinkLock);
    sink = std::move(newSink);
}

void Print(std::string_view text) {
    Write(Stream::output, text);
}

// Adds the line end before the single Write, so another thread's text can't come between the two.
void PrintError(std::string_view text) {
    std::string line(text);
    line += '\n';
    Write(Stream::error, line);
}

// 0.25 s gives "250ms", 42.5 s gives "42.50s" and 90.5 s gives "1m30.5s".
std::string ElapsedText(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char text[48];
    if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.0fms", seconds * 1000);
    } else if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.2fs", seconds);
    } else {
        const auto minutes = static_cast<long long>(seconds / 60);
        std::snprintf(text, sizeof text, "%lldm%.1fs", minutes,
                      seconds - 60.0 * static_cast<double>(minutes));
    }
    return text;
}

// Divides by 1024 until the value is below it: 1536 gives "1.5 KiB". It stops at TiB, the last
// unit, so larger sizes show as a big number of TiB. Below 1024 the exact count is printed.
std::string SizeText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

bool IsWebAddress(std::string_view text) {
    std::string lower;
    for (char c : text.substr(0, 8)) {
        // The cast matters: tolower is undefined for a negative char, which a byte of UTF-8 text
        // can be.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string RedactUrl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t hostStart = scheme + 3;
    // The search for '@' ends where the path, query or fragment begins, so an '@' in a file name
    // isn't mistaken for the end of a user part.
    const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    const std::string_view authority =
        url.substr(hostStart, hostEnd == std::string_view::npos ? hostEnd : hostEnd - hostStart);
    // The last '@' counts: a password that contains one itself is hidden completely.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, hostStart)) + "***" + std::string(url.substr(hostStart + at));
}

}  // namespace patchset_tool
