// The header lines both HTTP transports read and send: one parser for the
// answer's length, validators, "Retry-After" and "Content-Range", and the
// request headers of a range.
#include <charconv>
#include <string_view>

#include "base/ascii.h"
#include "platform/http_client.h"

namespace platform {
namespace {

// Returns a view into `text`, valid only as long as the caller's buffer. CR and LF are cut at the
// back only, which takes off the line end that a header line may still carry.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Takes plain decimal digits and nothing else: "", "-1", "+5", "12a" and values beyond 64 bits all
// give nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12a" would pass as 12 if `end`
    // were not compared.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "bytes 100-199/1000" or "bytes 100-199/*"; anything else sets nothing.
void ReadContentRange(std::string_view value, HttpHead& head) {
    if (value.size() < 6 || !base::EqualsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) {
        return;
    }
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
        return;
    }
    const std::optional<std::uint64_t> first = Number(Trimmed(value.substr(0, dash)));
    const std::optional<std::uint64_t> last =
        Number(Trimmed(value.substr(dash + 1, slash - dash - 1)));
    const std::string_view complete = Trimmed(value.substr(slash + 1));
    // `head` is written only after both bounds hold; `last` serves this check and is not kept.
    if (!first || !last || *last < *first) {
        return;
    }
    head.rangeFirst = first;
    if (complete != "*") {
        // For "bytes 100-199/1000" this stores 1000 beside a `rangeFirst` of 100. An unreadable
        // length leaves it empty, as "*" does.
        head.completeLength = Number(complete);
    }
}

bool HasControl(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as controls
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ReadHeaderLine(std::string_view line, HttpHead& head) {
    // The first colon splits the line, so a value with colons of its own, such as the time in
    // "Last-Modified", stays whole.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (base::EqualsIgnoringAsciiCase(name, "content-length")) {
        // An unreadable length becomes nullopt, and the transports then skip their length checks.
        head.contentLength = Number(value);
    } else if (base::EqualsIgnoringAsciiCase(name, "etag")) {
        head.etag = value;
    } else if (base::EqualsIgnoringAsciiCase(name, "last-modified")) {
        head.lastModified = value;
    } else if (base::EqualsIgnoringAsciiCase(name, "retry-after")) {
        head.retryAfter = value;
    } else if (base::EqualsIgnoringAsciiCase(name, "content-range")) {
        ReadContentRange(value, head);
    } else if (base::EqualsIgnoringAsciiCase(name, "content-encoding")) {
        head.contentEncoding = value;
    }
}

std::vector<std::string> CommonHeaders(const HttpOptions& options) {
    std::vector<std::string> headers = {"Accept-Encoding: identity"};
    if (options.revalidate) {
        headers.push_back("Cache-Control: no-cache");
    }
    return headers;
}

bool HasContentEncoding(const HttpHead& head) {
    return !head.contentEncoding.empty() &&
           !base::EqualsIgnoringAsciiCase(head.contentEncoding, "identity");
}

std::vector<std::string> RangeHeaders(const HttpRange& range) {
    // A CR or LF inside the validator would end its header line and start another.
    const bool validated = !range.validator.empty() && !HasControl(range.validator);
    // A closed range goes out even from 0: `from` 0 and `last` 99 give "bytes=0-99".
    if (range.last) {
        std::vector<std::string> headers = {"Range: bytes=" + std::to_string(range.from) + "-" +
                                            std::to_string(*range.last)};
        if (validated) {
            headers.push_back("If-Range: " + range.validator);
        }
        return headers;
    }
    // Without a validator, the rest could come from a changed representation, so the whole body is
    // requested instead.
    if (range.from == 0 || !validated) {
        return {};
    }
    return {"Range: bytes=" + std::to_string(range.from) + "-", "If-Range: " + range.validator};
}

}  // namespace platform
