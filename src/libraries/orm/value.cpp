#include "orm/value.hpp"

#include <charconv>
#include <cstdio>
#include <utility>

namespace orm {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class T>
common::Error parseNumber(const std::string& text, T& out) {
  T parsed{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end) {
    return common::Error("converting \"" + text + "\" to a number failed");
  }
  out = parsed;
  return {};
}

std::string doubleText(double d) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, ptr) : std::string("NaN");
}

common::Error outOfRange(const std::string& shown) {
  return common::Error("value " + shown + " out of range for the field");
}

}  // namespace

bool IsZero(const Value& v) {
  return std::visit(Overload{[](std::monostate) { return true; },
                             [](std::int64_t i) { return i == 0; },
                             [](std::uint64_t u) { return u == 0; },
                             [](double d) { return d == 0; },
                             [](const std::string& s) { return s.empty(); }},
                    v);
}

common::Error FromValue(const Value& v, std::int64_t& out) {
  return std::visit(
      Overload{[&](std::monostate) {
                 out = 0;
                 return common::Error();
               },
               [&](std::int64_t i) {
                 out = i;
                 return common::Error();
               },
               [&](std::uint64_t u) {
                 if (!std::in_range<std::int64_t>(u)) {
                   return outOfRange(std::to_string(u));
                 }
                 out = static_cast<std::int64_t>(u);
                 return common::Error();
               },
               [&](double d) {
                 if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
                   return outOfRange(doubleText(d));
                 }
                 out = static_cast<std::int64_t>(d);
                 return common::Error();
               },
               [&](const std::string& s) { return parseNumber(s, out); }},
      v);
}

common::Error FromValue(const Value& v, std::uint64_t& out) {
  return std::visit(
      Overload{[&](std::monostate) {
                 out = 0;
                 return common::Error();
               },
               [&](std::int64_t i) {
                 if (i < 0) {
                   return outOfRange(std::to_string(i));
                 }
                 out = static_cast<std::uint64_t>(i);
                 return common::Error();
               },
               [&](std::uint64_t u) {
                 out = u;
                 return common::Error();
               },
               [&](double d) {
                 if (!(d >= 0 && d < 1.8446744073709552e19)) {
                   return outOfRange(doubleText(d));
                 }
                 out = static_cast<std::uint64_t>(d);
                 return common::Error();
               },
               [&](const std::string& s) { return parseNumber(s, out); }},
      v);
}

common::Error FromValue(const Value& v, double& out) {
  return std::visit(Overload{[&](std::monostate) {
                               out = 0;
                               return common::Error();
                             },
                             [&](std::int64_t i) {
                               out = static_cast<double>(i);
                               return common::Error();
                             },
                             [&](std::uint64_t u) {
                               out = static_cast<double>(u);
                               return common::Error();
                             },
                             [&](double d) {
                               out = d;
                               return common::Error();
                             },
                             [&](const std::string& s) { return parseNumber(s, out); }},
                    v);
}

common::Error FromValue(const Value& v, std::string& out) {
  std::visit(Overload{[&](std::monostate) { out.clear(); },
                      [&](std::int64_t i) { out = std::to_string(i); },
                      [&](std::uint64_t u) { out = std::to_string(u); },
                      [&](double d) { out = doubleText(d); },
                      [&](const std::string& s) { out = s; }},
             v);
  return {};
}

common::Error FromValue(const Value& v, bool& out) {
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
