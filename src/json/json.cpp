// Parsing, UTF-8 repair, member-name folding and the text writer.
#include "json/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cstdio>

#include "base/utf8.h"
#include "json/detail/surrogates.h"

namespace json {
namespace {

using base::Utf8SequenceLength;

// Simple case folding of the code point at the start of `s` to an ASCII
// letter, for the two non-ASCII characters that fold to one: KELVIN SIGN (k)
// and LATIN SMALL LETTER LONG S (s). Returns 0 when there is none.
char FoldToAscii(std::string_view s, std::size_t& length) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
        length = 1;
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
    }
    if (s.substr(0, 3) == "\xE2\x84\xAA") {
        length = 3;
        return 'k';
    }
    if (s.substr(0, 2) == "\xC5\xBF") {
        length = 2;
        return 's';
    }
    length = 0;
    return 0;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

bool EqualFold(std::string_view key, std::string_view name) {
    std::size_t k = 0;
    for (const char wanted : name) {
        if (k >= key.size()) {
            return false;
        }
        std::size_t length = 0;
        const char folded = FoldToAscii(key.substr(k), length);
        const char lowerWanted = (wanted >= 'A' && wanted <= 'Z') ? wanted + ('a' - 'A') : wanted;
        if (length == 0 || folded != lowerWanted) {
            return false;
        }
        k += length;
    }
    return k == key.size();
}

namespace detail {
namespace {

boost::json::parse_options Options() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // repaired to U+FFFD when read
    return options;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
    std::string repaired;
    if (text.find("\\u") != std::string_view::npos) {
        SurrogateRepair repair;
        repair.Feed(text, repaired);
        repair.Finish(repaired);
        text = repaired;
    }
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, Options());
    if (ec) {
        return Result<boost::json::value>::Error("json: " + ec.message());
    }
    return value;
}

Result<boost::json::value> ParseFirst(std::istream& in) {
    boost::json::stream_parser parser({}, Options());
    SurrogateRepair repair;
    std::string repaired;
    char buffer[4096];
    boost::system::error_code ec;
    while (!parser.done()) {
        in.read(buffer, sizeof buffer);
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        repaired.clear();
        repair.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), repaired);
        std::string_view chunk(repaired);
        // Skip to the first value's end; the rest of the stream stays unread.
        while (!chunk.empty() && !parser.done()) {
            const std::size_t used = parser.write_some(chunk.data(), chunk.size(), ec);
            if (ec) {
                return Result<boost::json::value>::Error("json: " + ec.message());
            }
            chunk.remove_prefix(used);
        }
    }
    if (!parser.done()) {
        repaired.clear();
        repair.Finish(repaired);
        if (!repaired.empty()) {
            parser.write_some(repaired.data(), repaired.size(), ec);
        }
    }
    if (!ec && !parser.done()) {
        parser.finish(ec);  // a number at the very end completes only here
    }
    if (ec) {
        return Result<boost::json::value>::Error("json: " + ec.message());
    }
    return parser.release();
}

std::string KindName(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "truth value";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return "integer";
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "text";
        case boost::json::kind::array:
            return "list";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

Status TypeError(const boost::json::value& value, std::string_view expected,
                 std::string_view where) {
    std::string text = "json: cannot read " + KindName(value) + " as " + std::string(expected);
    if (!where.empty()) {
        text += " for member \"" + std::string(where) + "\"";
    }
    return Status::Error(std::move(text));
}

Result<std::string> Writer::Finish() {
    if (!error_.empty()) {
        return Result<std::string>::Error(error_);
    }
    return std::move(out_);
}

void Writer::WriteString(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) {
            const std::size_t n = Utf8SequenceLength(text);
            if (n == 0) {
                out_ += "\\ufffd";
                text.remove_prefix(1);
                continue;
            }
            const std::string_view sequence = text.substr(0, n);
            if (sequence == "\xE2\x80\xA8") {
                out_ += "\\u2028";
            } else if (sequence == "\xE2\x80\xA9") {
                out_ += "\\u2029";
            } else {
                out_ += sequence;
            }
            text.remove_prefix(n);
            continue;
        }
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += static_cast<char>(c);
                }
        }
        text.remove_prefix(1);
    }
    out_ += '"';
}

void Writer::WriteTime(const Time& time) {
    using namespace std::chrono;
    const auto sinceEpoch = time.at.time_since_epoch();
    auto whole = duration_cast<seconds>(sinceEpoch);
    auto nanos = duration_cast<nanoseconds>(sinceEpoch - whole).count();
    if (nanos < 0) {
        nanos += 1'000'000'000;
        whole -= seconds(1);
    }
    const sys_seconds shown{whole + time.offset};
    const sys_days day = floor<days>(shown);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{shown - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        error_ = "json: time year outside the range 0 to 9999";
        out_ += "null";
        return;
    }
    char text[64];
    int n = std::snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d", year,
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()),
                          static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    out_.append(text, static_cast<std::size_t>(n));
    if (nanos != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string_view digits(fraction);
        while (digits.back() == '0') {
            digits.remove_suffix(1);
        }
        out_ += digits;
    }
    const long long offsetSeconds = time.offset.count();
    if (offsetSeconds == 0) {
        out_ += "Z\"";
    } else {
        const long long offsetMinutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
        n = std::snprintf(text, sizeof text, "%c%02lld:%02lld\"", offsetSeconds < 0 ? '-' : '+',
                          offsetMinutes / 60, offsetMinutes % 60);
        out_.append(text, static_cast<std::size_t>(n));
    }
}

void Writer::WriteSigned(long long n) {
    out_ += std::to_string(n);
}
void Writer::WriteUnsigned(unsigned long long n) {
    out_ += std::to_string(n);
}

void Writer::WriteDouble(double n) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    out_.append(text, ec == std::errc() ? static_cast<std::size_t>(end - text) : 0);
}

void Writer::Open(char bracket) {
    out_ += bracket;
    ++depth_;
}

void Writer::Close(char bracket, bool empty) {
    --depth_;
    if (layout_ == Layout::indented && !empty) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    }
    out_ += bracket;
}

void Writer::BeginElement(bool first) {
    if (!first) {
        out_ += ',';
    }
    if (layout_ == Layout::indented) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    }
}

void Writer::BeginMember(bool first, std::string_view name) {
    BeginElement(first);
    WriteString(name);
    out_ += layout_ == Layout::indented ? ": " : ":";
}

}  // namespace detail
}  // namespace json
