// The process-wide log: every line goes to standard output, then to this
// start's log file ("log_N.log" in the data folder's "log"). A line reads
// "YYYY/MM/DD hh:mm:ss file.cpp:42: message", local date and time, the base
// name and line of the statement that wrote it.
//
// Plain lines take one text; formatted lines take a format with "%s", "%v" and
// "%d" (the value's text) and "%q" (the value quoted); fatal lines end the
// process with exit status 1 after they are written.
//
// A line is one line whatever its message holds: control characters in it
// (a newline in a folder name a page sent, say) are written as escapes, and
// a message past 4 KiB is cut with a note of how much was cut. The folder
// keeps the newest 10 log files and 64 MiB at most: a start removes the
// oldest past that, and a file that reaches 8 MiB is followed by a new one.
//
// Thread-safety: any thread may write at any time; each line is composed
// first and queued whole, so lines never interleave. Each output has a writer
// thread of its own: writing a line never waits for an output, and a blocked
// standard output keeps no line from the file (it drops lines past a backlog).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace logging {

// A format text together with the place that wrote it.
struct Format {
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view> Format(
        const Text& text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}
    std::string_view text;
    std::source_location where;
};

// The text of one value in a formatted line.
struct Arg {
    Arg(std::string_view text) : text(text) {}
    Arg(const char* text) : text(text) {}
    Arg(const std::string& text) : text(text) {}
    Arg(const Status& status) : text(status.error()) {}
    Arg(const std::filesystem::path& path);
    Arg(bool value) : text(value ? "true" : "false") {}
    template <class Number>
    requires std::is_arithmetic_v<Number> Arg(Number value) : text(Text(value)) {}
    std::string text;

  private:
    static std::string Text(double value);
    template <class Number>
    static std::string Text(Number value) {
        if constexpr (std::is_floating_point_v<Number>) {
            return Text(static_cast<double>(value));
        } else {
            return std::to_string(value);
        }
    }
};

// Sets up the log: makes the data folder's "log", creates this start's file
// and switches the outputs to standard output and that file. A file that
// can't be created is a fatal line on standard error.
void Open();

void Line(std::string_view message, std::source_location where = std::source_location::current());
void Linef(Format format, std::initializer_list<Arg> values);
template <class... Values>
void Linef(Format format, const Values&... values) {
    Linef(format, {Arg(values)...});
}

[[noreturn]] void Fatal(std::string_view message,
                        std::source_location where = std::source_location::current());
[[noreturn]] void Fatalf(Format format, std::initializer_list<Arg> values);
template <class... Values>
[[noreturn]] void Fatalf(Format format, const Values&... values) {
    Fatalf(format, {Arg(values)...});
}

// Ends the process with `status` once every line written so far has reached
// the outputs (waiting two seconds at most for the file, less for a standard
// output that blocks). No destructor runs: other threads may still be working.
[[noreturn]] void EndProcess(int status);

// The format's placeholders replaced by the values' texts.
std::string Sprintf(std::string_view format, std::initializer_list<Arg> values);
// A value quoted as "%q" writes it: in double quotes, with escapes.
std::string Quote(std::string_view text);
// The line as written: date, time, position, message, newline. One final
// newline of the message is dropped; other control characters are escaped
// as "%q" does, and the message is cut at `kMaxMessageBytes`.
std::string ComposeLine(std::string_view message, std::source_location where, std::time_t at);
inline constexpr std::size_t kMaxMessageBytes = 4096;

// The log folder's limits.
inline constexpr std::size_t kKeptFiles = 10;
inline constexpr std::uintmax_t kKeptBytes = 64 << 20;
inline constexpr std::uintmax_t kFileBytes = 8 << 20;

// Removes the oldest log files ("log_*.log") of `folder` but `current`, so
// that with `current` at most kKeptFiles remain, and they hold at most
// kKeptBytes with kFileBytes counted for `current`.
void RemoveOldFiles(const std::filesystem::path& folder, const std::filesystem::path& current);

// The path of this start's log file; empty before `Open`.
std::filesystem::path CurrentFile();

// Waits (a few seconds at most) until every line so far has been written;
// before the process ends, and for tests that read the file.
void Flush();

}  // namespace logging
