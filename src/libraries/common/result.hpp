#pragma once
// Errors are values: an operation returns an Error (empty when it succeeded) or a
// Result<T> that holds either the value or the error. An error carries a code, which the
// program branches on (Is), and a text, which people read; the two never stand in for
// each other. Both types must be looked at: dropping one is a compile-time warning.
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace common {

// The kinds of failure that callers tell apart. Codes of other categories may belong to a
// kind too: every MySQL error is a kDatabase one.
enum class Errc {
  kNotFound = 1,  // the record or thing asked for does not exist
  kTimeout,       // a time limit ran out
  kGone,          // the other side left: a closed connection, a browser that went away
  kRefused,       // the other side said no: a proxy, a name, a signature, a value
  kParse,         // input that does not have the form it must have
  kDatabase,      // the database failed or refused the statement
  kUnreachable,   // the other side could not be reached: a connect refused, reset or cut off
};

// The category of Errc codes, "halvane".
inline const std::error_category& ErrorCategory() {
  struct Category final : std::error_category {
    [[nodiscard]] const char* name() const noexcept override { return "halvane"; }
    [[nodiscard]] std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::kNotFound: return "not found";
        case Errc::kTimeout: return "timed out";
        case Errc::kGone: return "the other side is gone";
        case Errc::kRefused: return "refused";
        case Errc::kParse: return "malformed input";
        case Errc::kDatabase: return "database error";
        case Errc::kUnreachable: return "unreachable";
      }
      return "unknown error";
    }
  };
  static const Category category;
  return category;
}
inline std::error_condition make_error_condition(Errc kind) {
  return {static_cast<int>(kind), ErrorCategory()};
}
inline std::error_code MakeErrorCode(Errc kind) {
  return {static_cast<int>(kind), ErrorCategory()};
}

}  // namespace common

template <>
struct std::is_error_condition_enum<common::Errc> : std::true_type {};

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // An error of no particular kind: only its text matters.
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  Error(Errc kind, std::string text)
      : failed_(true), code_(MakeErrorCode(kind)), text_(std::move(text)) {}
  // An error with the code of another category (a MySQL error number, say).
  Error(std::error_code code, std::string text)
      : failed_(true), code_(code), text_(std::move(text)) {}

  explicit operator bool() const { return failed_; }
  // Whether this is a failure of the given kind.
  [[nodiscard]] bool Is(Errc kind) const { return failed_ && code_ == kind; }
  [[nodiscard]] const std::string& Text() const { return text_; }
  // Empty for an error that carries only its text.
  [[nodiscard]] const std::error_code& Code() const { return code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::error_code code_;
  std::string text_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  [[nodiscard]] T& Value() { return *value_; }
  [[nodiscard]] const T& Value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  [[nodiscard]] const common::Error& Err() const { return error_; }

 private:
  std::optional<T> value_;
  common::Error error_;
};

}  // namespace common
