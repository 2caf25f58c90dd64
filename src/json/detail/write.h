// Writing values as JSON text: compact for the wire, indented for config.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/detail/fields.h"

namespace json::detail {

enum class Layout { compact, indented };

class Writer {
  public:
    explicit Writer(Layout layout) : layout_(layout) {}

    template <class T>
    void Write(const T& value);

    Result<std::string> Finish();

  private:
    void WriteString(std::string_view text);
    void WriteTime(const Time& time);
    void WriteSigned(long long n);
    void WriteUnsigned(unsigned long long n);
    void WriteDouble(double n);
    void Open(char bracket);
    void Close(char bracket, bool empty);
    void BeginElement(bool first);
    void BeginMember(bool first, std::string_view name);

    template <class T>
    static bool IsEmpty(const T& value);

    Layout layout_;
    int depth_ = 0;
    std::string out_;
    std::string error_;
};

template <class T>
bool Writer::IsEmpty(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return !value.has_value() || IsEmpty(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == 0;
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

template <class T>
void Writer::Write(const T& value) {
    if constexpr (IsOptional<T>::value) {
        if (value) {
            Write(*value);
        } else {
            out_ += "null";
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out_ += value ? "true" : "false";
    } else if constexpr (Integer<T>) {
        if constexpr (std::is_signed_v<T>) {
            WriteSigned(value);
        } else {
            WriteUnsigned(value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        WriteDouble(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        WriteString(value);
    } else if constexpr (std::is_same_v<T, Time>) {
        WriteTime(value);
    } else if constexpr (std::is_same_v<T, Raw>) {
        out_ += value.text;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out_ += "null";
    } else if constexpr (requires {
                             typename T::key_type;
                             typename T::mapped_type;
                         }) {
        // std::map keeps its keys sorted, so one value always gives one text.
        Open('{');
        bool first = true;
        for (const auto& [key, item] : value) {
            BeginMember(first, key);
            first = false;
            Write(item);
        }
        Close('}', first);
    } else if constexpr (requires {
                             value.begin();
                             value.end();
                         }) {
        Open('[');
        bool first = true;
        for (const auto& item : value) {
            BeginElement(first);
            first = false;
            Write(item);
        }
        Close(']', first);
    } else if constexpr (HasFields<T>) {
        constexpr auto fields = jsonFields(static_cast<const T*>(nullptr));
        Open('{');
        bool first = true;
        const auto writeMember = [&](const auto& f) {
            const auto& member = value.*f.member;
            if (f.omit == Omit::whenEmpty && IsEmpty(member)) {
                return;
            }
            BeginMember(first, f.name);
            first = false;
            Write(member);
        };
        std::apply([&](const auto&... f) { (writeMember(f), ...); }, fields);
        Close('}', first);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing for this type");
    }
}

}  // namespace json::detail
