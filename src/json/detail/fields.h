// Field descriptors and the value types of the JSON conventions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace json {

enum class Omit { never, whenEmpty };

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
    Omit omit;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      Omit omit = Omit::never) {
    return {name, member, omit};
}

// A point in time, written in RFC 3339 form as the clock of a zone `offset`
// ahead of UTC shows it (0 writes "Z"). The writer knows no zones: whoever
// makes the value says which one.
struct Time {
    std::chrono::system_clock::time_point at;
    std::chrono::seconds offset{0};
};

// Text that is already JSON and is written as it stands.
struct Raw {
    std::string text;
};

namespace detail {

template <class T>
concept HasFields = requires(const T* record) {
    jsonFields(record);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

}  // namespace detail
}  // namespace json
