// The logger: line composition, the two outputs and the log file.
#include "main/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "main/log_queue.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace logging {
namespace {

// Standard output may be a pipe nobody reads: past this much it loses lines.
constexpr std::size_t kStdoutBacklog = 1 << 20;
constexpr std::size_t kFileBacklog = 64 << 20;

struct LogFile {
    // Guards file and path: the file's writer and a new start of the log.
    std::mutex lock;
    platform::OutputFile file;
    std::filesystem::path path;
};

struct Logger {
    // Guards toStdoutAndFile and the order of lines handed to the outputs.
    std::mutex lock;
    bool toStdoutAndFile = false;
    LogFile file;
    // Each output has a writer of its own: a blocked one keeps no line from the other.
    detail::QueuedOutput toStdout{[](std::string_view line) { platform::WriteStdout(line); },
                                  kStdoutBacklog};
    detail::QueuedOutput toFile{[this](std::string_view line) {
                                    std::lock_guard guard(file.lock);
                                    (void)file.file.Write(line);
                                },
                                kFileBacklog};
};

Logger& TheLogger() {
    // Never destroyed: the writers may still run while the process ends.
    static Logger& logger = *new Logger;
    return logger;
}

void Emit(std::string line) {
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.lock);
    if (!logger.toStdoutAndFile) {
        platform::WriteStderr(line);
        return;
    }
    logger.toStdout.Push(line);
    logger.toFile.Push(std::move(line));
}

// Before the process ends: the last lines, the fatal one above all, reach the file.
void DrainForExit() {
    Logger& logger = TheLogger();
    logger.toFile.Drain(std::chrono::seconds(2));
    logger.toStdout.Drain(std::chrono::milliseconds(200));
}

std::string BaseName(const char* file) {
    std::string_view name(file);
    const auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

Arg::Arg(const std::filesystem::path& path) : text(platform::Utf8(path)) {}

std::string Arg::Text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string Quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string Sprintf(std::string_view format, std::initializer_list<Arg> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out += '%';
        } else if (next == values.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
        } else {
            out += verb == 'q' ? Quote(next->text) : next->text;
            ++next;
        }
    }
    return out;
}

std::string ComposeLine(std::string_view message, std::source_location where, std::time_t at) {
    const platform::LocalTime local = platform::ToLocalTime(at);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                  local.fields.tm_year + 1900, local.fields.tm_mon + 1, local.fields.tm_mday,
                  local.fields.tm_hour, local.fields.tm_min, local.fields.tm_sec);
    std::string line = stamp;
    line += BaseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
    line += message;
    if (line.back() != '\n') {
        line += '\n';
    }
    return line;
}

void Open() {
    // HomeDir also makes sure the data folder itself exists.
    std::filesystem::path folder = config::HomeDir("log");
    if (folder.empty()) {
        folder = platform::TempFolder();
    } else {
        (void)config::ensureDirExists(folder);
    }
    Result<platform::OutputFile> file = Status::Error("no free log file name");
    std::filesystem::path path;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        path = folder / ("log_" + std::to_string(platform::RandomUint32()) + ".log");
        file = platform::CreateNewFile(path, 0600);
        if (file || std::filesystem::exists(platform::SystemPath(path)) == false) {
            break;
        }
    }
    if (!file) {
        Fatal(file.error());
    }
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.lock);
    logger.toFile.Drain(std::chrono::seconds(2));  // the lines of an earlier file go to it
    {
        std::lock_guard fileGuard(logger.file.lock);
        logger.file.file = std::move(*file);
        logger.file.path = path;
    }
    logger.toStdoutAndFile = true;
}

std::filesystem::path CurrentFile() {
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.file.lock);
    return logger.file.path;
}

void Flush() {
    Logger& logger = TheLogger();
    logger.toFile.Drain(std::chrono::seconds(5));
    logger.toStdout.Drain(std::chrono::seconds(1));
}

void Line(std::string_view message, std::source_location where) {
    Emit(ComposeLine(message, where, std::time(nullptr)));
}

void Linef(Format format, std::initializer_list<Arg> values) {
    Emit(ComposeLine(Sprintf(format.text, values), format.where, std::time(nullptr)));
}

void Fatal(std::string_view message, std::source_location where) {
    Emit(ComposeLine(message, where, std::time(nullptr)));
    EndProcess(1);
}

void Fatalf(Format format, std::initializer_list<Arg> values) {
    Emit(ComposeLine(Sprintf(format.text, values), format.where, std::time(nullptr)));
    EndProcess(1);
}

void EndProcess(int status) {
    DrainForExit();
    // Other threads are still running: leave without running destructors.
    std::_Exit(status);
}

}  // namespace logging
