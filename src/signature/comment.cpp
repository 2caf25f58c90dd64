// Reading a trusted comment's "name=value" pairs, refusing anything else.
#include <algorithm>
#include <charconv>

#include "signature/signature.h"

namespace signature {

namespace {

using Refusal = Result<CommentFields>;

Refusal Refused(std::string why) {
    return Refusal::Error("the trusted comment " + std::move(why));
}

// A whole number in plain decimal: no sign, no leading zeros, no spaces.
std::optional<std::uint64_t> Decimal(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

bool SetName(std::string_view name) {
    if (name.empty() || name.size() > kSetNameLimit) {
        return false;
    }
    for (const char c : name) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

// Every name the launcher knows, what its value is, and which signed things carry it.
enum class Value { number, setName };
struct Name {
    std::string_view name;
    Value value;
    std::optional<std::uint64_t> CommentFields::*number;
    bool release;
    bool patchSet;
    bool required;  // by the things that carry it
};
constexpr Name kNames[] = {
    {"version", Value::number, &CommentFields::version, true, false, true},
    {"sequence", Value::number, &CommentFields::sequence, false, true, true},
    {"expires", Value::number, &CommentFields::expires, false, true, false},
    {"set", Value::setName, nullptr, false, true, false},
};

bool Carries(const Name& name, Signed what) {
    return what == Signed::release ? name.release : name.patchSet;
}

}  // namespace

Result<CommentFields> ReadTrustedComment(std::string_view comment, Signed what) {
    if (comment.empty()) {
        return Refused("is empty");
    }
    CommentFields fields;
    std::vector<std::string_view> seen;
    while (true) {
        const std::size_t end = comment.find(' ');
        const std::string_view pair = comment.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return Refused("holds \"" + std::string(pair) + "\", which is no name=value pair");
        }
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        const Name* known = nullptr;
        for (const Name& candidate : kNames) {
            if (candidate.name == name && Carries(candidate, what)) {
                known = &candidate;
            }
        }
        if (known == nullptr) {
            return Refused("names \"" + std::string(name) + "\", which is not known here");
        }
        for (const std::string_view earlier : seen) {
            if (earlier == name) {
                return Refused("names \"" + std::string(name) + "\" twice");
            }
        }
        seen.push_back(name);
        if (known->value == Value::number) {
            const std::optional<std::uint64_t> number = Decimal(value);
            if (!number) {
                return Refused("gives " + std::string(name) + " \"" + std::string(value) +
                               "\", which is not a whole number in plain decimal");
            }
            fields.*(known->number) = *number;
        } else {
            if (!SetName(value)) {
                return Refused("gives set \"" + std::string(value) +
                               "\", which is not 1 to 64 letters, digits, \"-\", \"_\", \".\"");
            }
            fields.set = std::string(value);
        }
        fields.pairs.push_back({std::string(name), std::string(value)});
        if (end == std::string_view::npos) {
            break;
        }
        comment.remove_prefix(end + 1);
    }
    for (const Name& name : kNames) {
        if (Carries(name, what) && name.required &&
            std::find(seen.begin(), seen.end(), name.name) == seen.end()) {
            return Refused("has no " + std::string(name.name) + "=N");
        }
    }
    return fields;
}

}  // namespace signature
