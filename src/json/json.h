// The launcher's JSON conventions, for every JSON text it reads or writes:
// command messages, requests, config.json, fetched documents and broadcasts.
//
// A record is a plain struct that declares its wire form once, as a field table
// found by argument-dependent lookup:
//
//   struct uMessage { std::string Command; };
//   constexpr auto jsonFields(const uMessage*) {
//       return std::tuple{json::field("command", &uMessage::Command)};
//   }
//
// The table drives both `Read` (document -> record) and `Encode` (record ->
// text). Member types: std::string, bool, integers, std::optional<T> (null or
// absent), std::vector<T>, std::map<std::string, T> (plain containers are
// written [] / {} when empty; wrap them in std::optional for null), json::Time,
// json::Raw and nested records.
//
// Reading rules: exactly one value; members matched exactly, else ignoring the
// case of letters; unknown members ignored; later duplicates win; null leaves
// a member as it was; wrong types and out-of-range numbers fail the whole
// reading (members read before the failure stay filled); invalid UTF-8 becomes
// U+FFFD. Writing rules: declared order, omit-when-empty, sorted map keys,
// HTML-safe escapes, RFC 3339 times.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "json/detail/fields.h"
#include "json/detail/read.h"
#include "json/detail/write.h"

namespace json {

// Reads `text`, which must hold exactly one JSON value, into `record`.
template <class Record>
Status Read(std::string_view text, Record& record) {
    auto parsed = detail::Parse(text);
    if (!parsed) {
        return parsed.status();
    }
    return detail::ReadValue(*parsed, record, "");
}

// Reads the first JSON value of a stream into `record`; what follows is not read.
template <class Record>
Status ReadFirst(std::istream& in, Record& record) {
    auto parsed = detail::ParseFirst(in);
    if (!parsed) {
        return parsed.status();
    }
    return detail::ReadValue(*parsed, record, "");
}

// Compact text of `value`. Fails only for a time outside the years 0 to 9999.
template <class Value>
Result<std::string> Encode(const Value& value) {
    detail::Writer writer(detail::Layout::compact);
    writer.Write(value);
    return writer.Finish();
}

// The indented text of `value`: members on lines of their own, four spaces a
// level, ": " between name and value; no newline after the last brace.
template <class Value>
Result<std::string> EncodeIndented(const Value& value) {
    detail::Writer writer(detail::Layout::indented);
    writer.Write(value);
    return writer.Finish();
}

// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// True when `key`, a member name from a document, matches `name` without
// regard to the case of letters (Unicode simple case folding).
bool EqualFold(std::string_view key, std::string_view name);

}  // namespace json
