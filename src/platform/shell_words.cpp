// Command-line words split the POSIX shell's way, with nothing expanded.
#include "platform/shell.h"

namespace platform {

// One pass over the text. Quoted and plain pieces append to the same word until an unquoted blank
// ends it, so a'b c'"d" is the single word ab cd.
Result<std::vector<std::string>> ShellWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // A word exists once any part of it was seen: '' alone is an empty word.
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has no specified content; the next word must start empty.
                word.clear();
                inWord = false;
            }
        } else if (c == '\\') {
            if (i + 1 == text.size()) {
                // A trailing backslash has nothing to quote: keep it.
                word += c;
                // The index moves to the escaped character here. For a line break neither word nor
                // inWord changes, so a joined line neither splits a word nor starts one.
                inWord = true;
            } else if (text[++i] != '\n') {
                word += text[i];
                inWord = true;
            }
        } else if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) {
                return Result<std::vector<std::string>>::Error("unterminated single quote in args");
            }
            // For 'ab' at index 0, end is 3 and two characters are taken; the loop's ++i then
            // steps past the closing quote.
            word.append(text.substr(i + 1, end - i - 1));
            inWord = true;
            i = end;
        } else if (c == '"') {
            inWord = true;
            for (++i;; ++i) {
                // The loop has no condition of its own, so this test must come before text[i] is
                // read.
                if (i == text.size()) {
                    return Result<std::vector<std::string>>::Error(
                        "unterminated double quote in args");
                }
                const char inner = text[i];
                if (inner == '"') {
                    break;
                }
                if (inner == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        word += next;
                        ++i;
                        continue;
                    }
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                }
                // A backslash before any other character lands here and is kept: "\n" typed as two
                // characters stays two.
                word += inner;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to push it.
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace platform
