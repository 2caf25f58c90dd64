// The project's error values: `Status` (success or an error text) and
// `Result<T>` (a value or an error text). Errors cross module boundaries only
// as these, never as exceptions. Both are plain values, safe to copy between
// threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// What kind of failure an error is, where a caller must tell them apart;
// most errors are `failed`.
enum class ErrorKind {
    failed,
    badBytes,  // the bytes read are not the ones asked for (a broken stream)
    inUse,     // a file another program holds open
};

class [[nodiscard]] Status {
  public:
    Status() = default;
    static Status Error(std::string text, ErrorKind kind = ErrorKind::failed) {
        return Status(std::move(text), kind);
    }

    bool ok() const { return !error_.has_value(); }
    ErrorKind kind() const { return kind_; }
    explicit operator bool() const { return ok(); }
    // The error's text; empty for success.
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

  private:
    Status(std::string text, ErrorKind kind) : error_(std::move(text)), kind_(kind) {}
    std::optional<std::string> error_;
    ErrorKind kind_ = ErrorKind::failed;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Status failed) : state_(std::move(failed)) {}
    static Result Error(std::string text, ErrorKind kind = ErrorKind::failed) {
        return Result(Status::Error(std::move(text), kind));
    }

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
