#pragma once
// Errors are values. An error passed upward is wrapped as "step: cause"; callers that must
// react to a kind of failure test Kind(), never the message text.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumarest::common {

enum class ErrorKind {
  kOther,
  kNotExist,   // no such file, pipe, device or record
  kTimeout,
  kClosed,     // connection or channel closed
  kRefused,    // connection refused: nobody listening
  kInvalid,    // malformed input
  kDenied,     // access denied
  kExists,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "step: cause", keeping the cause's kind so that callers up the stack can still test it.
  Error Wrap(const std::string& step) const { return Error(step + ": " + message_, kind_); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// An optional error: empty means success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Status Wrap(const std::string& step) const { return ok() ? Status() : Status(error_->Wrap(step)); }
  std::string Message() const { return ok() ? std::string() : error_->Message(); }

 private:
  std::optional<Error> error_;
};

inline Status Ok() { return Status(); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT
  Result(const Status& status) : v_(status.error()) {}  // only for failed statuses

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lumarest::common
