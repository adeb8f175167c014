#pragma once
// One value travelling between a record and the database: a bound parameter or a
// column of a result row. The alternatives mirror what the MySQL client hands back.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/result.hpp"

namespace orm {

// monostate is SQL NULL.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

template <class T>
concept IntegerField = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <IntegerField T>
Value ToValue(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else {
    return Value(static_cast<std::uint64_t>(v));
  }
}
inline Value ToValue(bool v) { return Value(static_cast<std::int64_t>(v ? 1 : 0)); }
inline Value ToValue(double v) { return Value(v); }
inline Value ToValue(std::string v) { return Value(std::move(v)); }
inline Value ToValue(std::string_view v) { return Value(std::string(v)); }
inline Value ToValue(const char* v) { return Value(std::string(v)); }
inline Value ToValue(Value v) { return v; }

// NULL, 0 and the empty text: what a record field holds before anything is assigned.
bool IsZero(const Value& v);

// Assigns a column value to a record field. NULL gives the field's zero value; a number
// that does not fit the field, or a text that is no number for a numeric field, is an error
// rather than a silently wrapped value.
common::Error FromValue(const Value& v, std::int64_t& out);
common::Error FromValue(const Value& v, std::uint64_t& out);
common::Error FromValue(const Value& v, double& out);
common::Error FromValue(const Value& v, std::string& out);
common::Error FromValue(const Value& v, bool& out);

template <IntegerField T>
  requires(!std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
common::Error FromValue(const Value& v, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide wide = 0;
  if (auto err = FromValue(v, wide)) {
    return err;
  }
  if (!std::in_range<T>(wide)) {
    return common::Error("value " + std::to_string(wide) + " out of range for the field");
  }
  out = static_cast<T>(wide);
  return {};
}

// The value as it is written into a logged statement: NULL, a number, or a quoted text
// whose quotes, backslashes and control characters are escaped so that an entry stays
// on its own lines.
std::string LiteralForLog(const Value& v);

}  // namespace orm
