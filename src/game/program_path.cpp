// The program path of a game start, kept inside its client folder.
#include "game/program_path.h"

#include <algorithm>

namespace game {

namespace {

// A name that Windows reads otherwise than lexical cleaning does.
bool MisreadOnWindows(std::string_view application) {
    std::size_t start = 0;
    while (start <= application.size()) {
        // Without a further separator the search gives npos, which min turns into the text's
        // length; `start` then passes the end and the loop stops.
        const std::size_t end =
            std::min(application.find_first_of("\\/", start), application.size());
        const std::string_view name = application.substr(start, end - start);
        // "." and ".." are exempt because cleaning resolves them and IsInside judges the result.
        // In "bin\game.exe." the name "bin" passes and "game.exe." is caught by its final dot.
        if (name != "." && name != ".." && !name.empty() &&
            (name.back() == '.' || name.back() == ' ' ||
             name.find(':') != std::string_view::npos)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string ProgramPath(std::string_view folder, std::string_view application, PathStyle style) {
    if (folder.empty()) {
        return application.empty() ? std::string() : pagepaths::CleanPath(application, style);
    }
    std::string joined(folder);
    joined += style == PathStyle::windows ? '\\' : '/';
    joined += application;
    return pagepaths::CleanPath(joined, style);
}

Result<std::string> ProgramInFolder(std::string_view folder, std::string_view application,
                                    PathStyle style) {
    std::string program = ProgramPath(folder, application, style);
    // An empty folder is refused first, since ProgramPath would return the application alone. For
    // folder "C:\game", "..\x.exe" cleans to "C:\x.exe" and fails IsInside.
    if (folder.empty() || !pagepaths::IsInside(folder, program, style) ||
        (style == PathStyle::windows && MisreadOnWindows(application))) {
        return Result<std::string>::Error("Программа должна находиться в папке клиента");
    }
    return program;
}

}  // namespace game
