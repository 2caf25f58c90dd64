// The logger: line composition, the two outputs and the log file.
#include "log/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "datafolder/datafolder.h"
#include "log/log_queue.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace logging {
namespace {

// Standard output may be a pipe nobody reads: past this much it loses lines.
constexpr std::size_t kStdoutBacklog = 1 << 20;
constexpr std::size_t kFileBacklog = 64 << 20;

struct LogFile {
    // Guards file, path and written: the file's writer and a new file.
    std::mutex lock;
    platform::OutputFile file;
    std::filesystem::path path;
    std::uintmax_t written = 0;
};

// A new log file in `folder` under a random name.
Result<platform::OutputFile> CreateLogFile(const std::filesystem::path& folder,
                                           std::filesystem::path& path) {
    Result<platform::OutputFile> file = Status::Error("no free log file name");
    for (int attempt = 0; attempt < 10000; ++attempt) {
        path = folder / ("log_" + std::to_string(platform::RandomUint32()) + ".log");
        file = platform::CreateNewFile(path, 0600);
        if (file || std::filesystem::exists(platform::SystemPath(path)) == false) {
            break;
        }
    }
    return file;
}

// Caller holds the file's lock. A full file is followed by a new one; when
// none can be made the full one goes on.
void WriteToFile(LogFile& log, std::string_view line) {
    if (log.written >= kFileBytes && !log.path.empty()) {
        std::filesystem::path path;
        if (Result<platform::OutputFile> next = CreateLogFile(log.path.parent_path(), path)) {
            log.file = std::move(*next);
            log.path = path;
            log.written = 0;
            RemoveOldFiles(path.parent_path(), path);
        }
    }
    (void)log.file.Write(line);
    log.written += line.size();
}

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
                                    WriteToFile(file, line);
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

namespace {

// Control characters as escapes; with `quoting`, also the quote and the backslash.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
            case '\\':
                if (quoting) {
                    out += '\\';
                }
                out += ch;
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
}

// The message as a line holds it: one line, cut at kMaxMessageBytes (on a
// character's first byte) with a note of the cut.
std::string OneLine(std::string_view message) {
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    std::string out;
    AppendEscaped(out, message, false);
    if (out.size() <= kMaxMessageBytes) {
        return out;
    }
    std::size_t end = kMaxMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) {
        --end;
    }
    const std::size_t cut = out.size() - end;
    out.resize(end);
    return out + " [... " + std::to_string(cut) + " more bytes cut]";
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out = "\"";
    AppendEscaped(out, text, true);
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
    line += OneLine(message);
    line += '\n';
    return line;
}

namespace {

// Makes sure `folder` exists: a missing one is created with its parents
// (bits 0777); a failure to look at it is returned as it is.
Status ensureDirExists(const std::filesystem::path& folder) {
    if (const Result<platform::PathState> state = platform::Examine(folder); !state) {
        return state.status();
    }
    return platform::MakeFolders(folder, 0777);
}

}  // namespace

void Open() {
    // HomeDir also makes sure the data folder itself exists.
    std::filesystem::path folder = datafolder::HomeDir("log");
    if (folder.empty()) {
        folder = platform::TempFolder();
    } else {
        (void)ensureDirExists(folder);
    }
    std::filesystem::path path;
    Result<platform::OutputFile> file = CreateLogFile(folder, path);
    if (!file) {
        Fatal(file.error());
    }
    RemoveOldFiles(folder, path);
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.lock);
    logger.toFile.Drain(std::chrono::seconds(2));  // the lines of an earlier file go to it
    {
        std::lock_guard fileGuard(logger.file.lock);
        logger.file.file = std::move(*file);
        logger.file.path = path;
        logger.file.written = 0;
    }
    logger.toStdoutAndFile = true;
}

void RemoveOldFiles(const std::filesystem::path& folder, const std::filesystem::path& current) {
    struct Old {
        std::filesystem::path path;
        std::filesystem::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Old> files;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::SystemPath(folder), ec)) {
        const std::string name = platform::Utf8(entry.path().filename());
        std::error_code failed;
        if (!name.starts_with("log_") || !name.ends_with(".log") ||
            entry.path().filename() == current.filename() || !entry.is_regular_file(failed)) {
            continue;
        }
        const auto written = entry.last_write_time(failed);
        const auto size = entry.file_size(failed);
        if (!failed) {
            files.push_back({entry.path(), written, size});
        }
    }
    // Newest first; the name breaks a tie so that the choice is the same each time.
    std::sort(files.begin(), files.end(), [](const Old& a, const Old& b) {
        return a.written != b.written ? a.written > b.written : a.path > b.path;
    });
    std::size_t kept = 1;
    std::uintmax_t bytes = kFileBytes;
    bool full = false;  // once one goes, every older one goes too
    for (const Old& file : files) {
        full = full || kept == kKeptFiles || bytes + file.size > kKeptBytes;
        if (!full) {
            ++kept;
            bytes += file.size;
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(file.path, ignored);
    }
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
