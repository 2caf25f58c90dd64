/*
 * Turns a path into a quoted Exec argument in two passes whose order matters: the second also
 * doubles the backslashes that the first has added.
 */
#include "platform/desktop_entry_posix.h"

namespace platform {

std::string DesktopExecArgument(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // For the path /a$b the first pass gives "/a\$b" and this one "/a\\$b"; one backslash in the
    // path ends up as four.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    return value;
}

}  // namespace platform
