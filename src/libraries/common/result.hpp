#pragma once
// Errors are values: an operation returns an Error (empty when it succeeded) or a
// Result<T> that holds either the value or the error with its text.
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  // An error whose kind callers may test: the code; what people read: the text.
  Error(std::error_code code, std::string text)
      : failed_(true), code_(code), text_(std::move(text)) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  // Empty for an error that carries only its text.
  const std::error_code& Code() const { return code_; }

 private:
  bool failed_ = false;
  std::error_code code_;
  std::string text_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  T& Value() { return *value_; }
  const T& Value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const common::Error& Err() const { return error_; }

 private:
  std::optional<T> value_;
  common::Error error_;
};

}  // namespace common
