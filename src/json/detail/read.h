// Reading a parsed JSON document into records, by their field tables.
#pragma once

#include <boost/json/value.hpp>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/detail/fields.h"

namespace json {
bool EqualFold(std::string_view key, std::string_view name);
std::string ValidUtf8(std::string_view text);
}  // namespace json

namespace json::detail {

Result<boost::json::value> Parse(std::string_view text);
Result<boost::json::value> ParseFirst(std::istream& in);

std::string KindName(const boost::json::value& value);
Status TypeError(const boost::json::value& value, std::string_view expected,
                 std::string_view where);

template <class T>
Status ReadValue(const boost::json::value& value, T& out, std::string_view where);

template <class Record>
Status ReadRecord(const boost::json::object& object, Record& record) {
    constexpr auto fields = jsonFields(static_cast<const Record*>(nullptr));
    for (const auto& member : object) {
        const std::string_view key = member.key();
        Status status;
        bool matched = false;
        const auto readInto = [&](const auto& f, bool exact) {
            if (!matched && (exact ? f.name == key : EqualFold(key, f.name))) {
                matched = true;
                status = ReadValue(member.value(), record.*f.member, f.name);
            }
        };
        // An exact name wins over one that matches only without regard to case.
        std::apply([&](const auto&... f) { (readInto(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (readInto(f, false), ...); }, fields);
        if (!status) {
            return status;
        }
    }
    return {};
}

template <class T>
Status ReadValue(const boost::json::value& value, T& out, std::string_view where) {
    if constexpr (IsOptional<T>::value) {
        if (value.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        Status status = ReadValue(value, inner, where);
        out = std::move(inner);
        return status;
    } else if (value.is_null()) {
        if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) {
            out.clear();
        }
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            return TypeError(value, "text", where);
        }
        out = ValidUtf8(value.get_string());
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_bool()) {
            return TypeError(value, "truth value", where);
        }
        out = value.get_bool();
        return {};
    } else if constexpr (Integer<T>) {
        using Limits = std::numeric_limits<T>;
        if (value.is_int64()) {
            const std::int64_t n = value.get_int64();
            if constexpr (std::is_signed_v<T>) {
                if (n < static_cast<std::int64_t>(Limits::min()) ||
                    n > static_cast<std::int64_t>(Limits::max())) {
                    return TypeError(value, "integer in range", where);
                }
            } else if (n < 0 || static_cast<std::uint64_t>(n) > Limits::max()) {
                return TypeError(value, "integer in range", where);
            }
            out = static_cast<T>(n);
            return {};
        }
        if (value.is_uint64()) {
            const std::uint64_t n = value.get_uint64();
            if (n > static_cast<std::uint64_t>(Limits::max())) {
                return TypeError(value, "integer in range", where);
            }
            out = static_cast<T>(n);
            return {};
        }
        return TypeError(value, "integer", where);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) {
            return TypeError(value, "number", where);
        }
        out = static_cast<T>(value.to_number<double>());
        return {};
    } else if constexpr (requires {
                             typename T::key_type;
                             typename T::mapped_type;
                         }) {
        if (!value.is_object()) {
            return TypeError(value, "object", where);
        }
        out.clear();
        for (const auto& member : value.get_object()) {
            typename T::mapped_type item{};
            if (Status status = ReadValue(member.value(), item, where); !status) {
                return status;
            }
            out[ValidUtf8(member.key())] = std::move(item);
        }
        return {};
    } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
        if (!value.is_array()) {
            return TypeError(value, "list", where);
        }
        out.clear();
        for (const auto& element : value.get_array()) {
            typename T::value_type item{};
            if (Status status = ReadValue(element, item, where); !status) {
                return status;
            }
            out.push_back(std::move(item));
        }
        return {};
    } else if constexpr (HasFields<T>) {
        if (!value.is_object()) {
            return TypeError(value, "object", where);
        }
        return ReadRecord(value.get_object(), out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this member type");
    }
}

}  // namespace json::detail
