// The repair of lone surrogate escapes, a byte at a time.
#include <charconv>

#include "json/detail/surrogates.h"

namespace json::detail {
namespace {

// The escape as six characters of text, not the character itself, so a replaced escape keeps its
// length.
constexpr std::string_view kReplacement = "\\ufffd";

// The code unit of four hexadecimal digits; -1 when they are not.
int CodeUnit(std::string_view digits) {
    int unit = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + 4, unit, 16);
    // Parsing stops at the first bad digit without an error: "12g4" gives 0x12 with `end` after
    // two digits, so all four must be consumed.
    return error == std::errc() && end == digits.data() + 4 ? unit : -1;
}

bool IsHigh(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLow(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

// State lives in `where_` and `held_` between calls, so an escape may be split across pieces.
void SurrogateRepair::Feed(std::string_view piece, std::string& out) {
    for (const char c : piece) {
        Put(c, out);
    }
}

void SurrogateRepair::Finish(std::string& out) {
    out += held_;  // the text ends inside an escape: the parser refuses it
    held_.clear();
    if (where_ == Where::afterBackslash) {
        out += '\\';
    }
    where_ = Where::outside;
}

void SurrogateRepair::Put(char c, std::string& out) {
    if (!held_.empty()) {
        held_ += c;
        return Decide(out);
    }
    switch (where_) {
        case Where::outside:
            out += c;
            if (c == '"') {
                where_ = Where::inText;
            }
            break;
        case Where::inText:
            if (c == '\\') {
                where_ = Where::afterBackslash;
                break;
            }
            out += c;
            if (c == '"') {
                where_ = Where::outside;
            }
            break;
        case Where::afterBackslash:
            where_ = Where::inText;
            if (c == 'u') {
                held_ = "\\u";
            } else {
                out += '\\';
                out += c;
            }
            break;
    }
}

void SurrogateRepair::Decide(std::string& out) {
    if (held_.size() < 6) {
        return;
    }
    const int first = CodeUnit(std::string_view(held_).substr(2, 4));
    if (first < 0 || !IsHigh(first)) {
        out += IsLow(first) ? kReplacement : std::string_view(held_.data(), 6);
        held_.erase(0, 6);
        return;
    }
    // A high surrogate: its pair must follow at once.
    if (held_.size() == 6 || (held_.size() == 7 && held_[6] == '\\')) {
        return;
    }
    // With seven characters held, `held_[6]` is no backslash here, so the test stops before
    // reading `held_[7]`.
    if (held_[6] != '\\' || held_[7] != 'u') {
        return Replace(out);
    }
    if (held_.size() < 12) {
        return;
    }
    if (!IsLow(CodeUnit(std::string_view(held_).substr(8, 4)))) {
        return Replace(out);
    }
    out += held_;
    held_.clear();
}

void SurrogateRepair::Replace(std::string& out) {
    out += kReplacement;
    const std::string rest = held_.substr(6);
    // Must be emptied before feeding, or `Put` would append to the old escape. Feeding `rest`
    // again lets a quote in it still end the string.
    held_.clear();
    Feed(rest, out);
}

}  // namespace json::detail
