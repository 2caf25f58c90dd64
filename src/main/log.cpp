// The logger: line composition, the two outputs and the log file.
#include "main/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace logging {
namespace {

struct Logger {
    // Guards the outputs, so each line reaches each of them whole.
    std::mutex lock;
    bool toStdoutAndFile = false;
    platform::OutputFile file;
    std::filesystem::path filePath;
};

Logger& TheLogger() {
    static Logger logger;
    return logger;
}

void Emit(const std::string& line) {
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.lock);
    if (!logger.toStdoutAndFile) {
        platform::WriteStderr(line);
        return;
    }
    // A failure of one output doesn't keep the line from the other.
    platform::WriteStdout(line);
    (void)logger.file.Write(line);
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
    logger.file = std::move(*file);
    logger.filePath = path;
    logger.toStdoutAndFile = true;
}

std::filesystem::path CurrentFile() {
    Logger& logger = TheLogger();
    std::lock_guard guard(logger.lock);
    return logger.filePath;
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
    // Lines are written whole before Emit returns; the outputs hold nothing back.
    std::_Exit(status);
}

}  // namespace logging
