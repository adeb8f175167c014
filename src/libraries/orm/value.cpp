/*
 * Converts database values into record fields and into text. The numeric FromValue overloads go
 * through toNumber, which branches on the alternative held and refuses what the target cannot
 * represent; the bool overload builds on the signed one, while the string overload formats numbers
 * and so has no failing case. Success is an empty error, and a failed conversion leaves the output
 * as it was.
 */
#include "orm/value.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/integer.hpp"

namespace orm {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by the
// alternative's type and an alternative without a usable branch stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class T>
common::Error parseNumber(const std::string& text, T& out) {
  // Parsed aside first, so a failed parse leaves the caller's field untouched.
  T parsed{};
  if (!common::ParseWhole(text, parsed)) {
    return common::Error(common::Errc::kParse, "converting \"" + text + "\" to a number failed");
  }
  out = parsed;
  return {};
}

std::string doubleText(double d) {
  // This overload of to_chars writes the shortest text that reads back as the same double, at most
  // 24 characters, so the buffer is large enough.
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, ptr) : std::string("NaN");
}

common::Error outOfRange(const std::string& shown) {
  return common::Error("value " + shown + " out of range for the field");
}

// T is std::int64_t, std::uint64_t or double.
template <class T>
common::Error toNumber(const Value& v, T& out) {
  auto integer = [&](auto x) {
    if constexpr (std::is_integral_v<T>) {
      // Compares across signedness: -1 for an unsigned field is refused here, where the cast alone
      // would store 18446744073709551615.
      if (!std::in_range<T>(x)) {
        return outOfRange(std::to_string(x));
      }
    }
    out = static_cast<T>(x);
    return common::Error();
  };
  if (std::holds_alternative<std::monostate>(v)) {
    out = 0;
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    return integer(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    return integer(*u);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if constexpr (std::is_integral_v<T>) {
      // As doubles the limits are min and max + 1 exactly.
      constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
      constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
      // Written as a negation so that NaN, which fails both comparisons, is refused too. The test
      // must precede the cast below, since casting a double outside the range is undefined; for
      // int64, 9223372036854775808.0 equals hi and is refused.
      if (!(*d >= lo && *d < hi)) {
        return outOfRange(doubleText(*d));
      }
    }
    // For an integer field the fraction is cut towards zero: 2.9 gives 2.
    out = static_cast<T>(*d);
    return {};
  }
  return parseNumber(std::get<std::string>(v), out);
}

}  // namespace

// The text "0" is not zero here, only the empty text is.
bool IsZero(const Value& v) {
  return std::visit(
      Overload{[](std::monostate) { return true; }, [](std::int64_t i) { return i == 0; },
               [](std::uint64_t u) { return u == 0; }, [](double d) { return d == 0; },
               [](const std::string& s) { return s.empty(); }},
      v);
}

common::Error FromValue(const Value& v, std::int64_t& out) { return toNumber(v, out); }
common::Error FromValue(const Value& v, std::uint64_t& out) { return toNumber(v, out); }
common::Error FromValue(const Value& v, double& out) { return toNumber(v, out); }

common::Error FromValue(const Value& v, std::string& out) {
  std::visit(
      Overload{[&](std::monostate) { out.clear(); },
               [&](std::int64_t i) { out = std::to_string(i); },
               [&](std::uint64_t u) { out = std::to_string(u); },
               [&](double d) { out = doubleText(d); }, [&](const std::string& s) { out = s; }},
      v);
  return {};
}

common::Error FromValue(const Value& v, bool& out) {
  // Read as a signed integer first, so any nonzero integer is true, 0.5 is cut to 0 and gives
  // false, and text must parse as a number.
  std::int64_t i = 0;
  if (auto err = FromValue(v, i)) {
    return err;
  }
  out = i != 0;
  return {};
}

std::string LiteralForLog(const Value& v) {
  return std::visit(Overload{[](std::monostate) { return std::string("NULL"); },
                             [](std::int64_t i) { return std::to_string(i); },
                             [](std::uint64_t u) { return std::to_string(u); },
                             [](double d) { return doubleText(d); },
                             [](const std::string& s) {
                               std::string out = "'";
                               // Taken as unsigned so that UTF-8 bytes from 0x80 up are not
                               // negative, which would send them into the control-character branch
                               // below; they are copied unchanged.
                               for (unsigned char c : s) {
                                 switch (c) {
                                   case '\'': out += "\\'"; break;
                                   case '\\': out += "\\\\"; break;
                                   case '\n': out += "\\n"; break;
                                   case '\r': out += "\\r"; break;
                                   case '\t': out += "\\t"; break;
                                   default:
                                     if (c < 0x20 || c == 0x7f) {
                                       char hex[8];
                                       std::snprintf(hex, sizeof hex, "\\x%02x", c);
                                       out += hex;
                                     } else {
                                       out += static_cast<char>(c);
                                     }
                                 }
                               }
                               out += "'";
                               return out;
                             }},
                    v);
}

}  // namespace orm
