// The project's error values: `Status` (success or an error text) and
// `Result<T>` (a value or an error text). Errors cross module boundaries only
// as these, never as exceptions. Both are plain values, safe to copy between
// threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

class [[nodiscard]] Status {
  public:
    Status() = default;
    static Status Error(std::string text) { return Status(std::move(text)); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The error's text; empty for success.
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

  private:
    explicit Status(std::string text) : error_(std::move(text)) {}
    std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Status failed) : state_(std::move(failed)) {}
    static Result Error(std::string text) { return Result(Status::Error(std::move(text))); }

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<Status>(state_).error();
    }
    Status status() const { return ok() ? Status() : std::get<Status>(state_); }

  private:
    std::variant<T, Status> state_;
};
