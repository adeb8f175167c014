/*
 * Pins down how a database value turns into a typed C++ field and when it counts as zero. Each
 * conversion case passes one Value to orm::FromValue, then checks both the returned error and the
 * output variable, which starts with a known old content. Numeric targets may refuse a value,
 * while the text cases expect success. The zero checks stand apart and share no state with the
 * conversions.
 */
#include "orm/value.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using orm::Value;

// What a column value becomes in a field of each kind: the number, or no value (an error).
TEST(FromValue, NumbersFitOrFail) {
  struct Case {
    Value in;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
    std::optional<std::uint8_t> as_uint8;
    std::optional<std::int16_t> as_int16;
  };
  // 2^63 is one more than the int64 maximum, so it must fail as signed and succeed as uint64.
  const std::uint64_t big = std::uint64_t{1} << 63;
  // Range is judged per target: 300 fits int16 but not uint8. Doubles are cut toward zero, so
  // -2.75 gives -2 and is still refused by unsigned fields. 1e19 lies between 2^63 and 2^64, so
  // uint64 alone takes it.
  const Case cases[] = {
      {Value(), 0, 0u, 0u, 0},
      {Value(std::int64_t{42}), 42, 42u, 42u, 42},
      {Value(std::int64_t{-1}), -1, std::nullopt, std::nullopt, -1},
      {Value(std::int64_t{300}), 300, 300u, std::nullopt, 300},
      {Value(std::int64_t{-40000}), -40000, std::nullopt, std::nullopt, std::nullopt},
      {Value(big), std::nullopt, big, std::nullopt, std::nullopt},
      {Value(std::string("17")), 17, 17u, 17u, 17},
      {Value(std::string("-3")), -3, std::nullopt, std::nullopt, -3},
      {Value(std::string("12abc")), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {Value(std::string("")), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {Value(2.75), 2, 2u, 2u, 2},
      {Value(-2.75), -2, std::nullopt, std::nullopt, -2},
      {Value(1e19), std::nullopt, 10000000000000000000u, std::nullopt, std::nullopt},
      {Value(9.2233720368547758e18), std::nullopt, big, std::nullopt, std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orm::LiteralForLog(c.in));
    // No row expects 99, so a field still holding it was not written.
    std::int64_t i = 99;
    std::uint64_t u = 99;
    std::uint8_t u8 = 99;
    std::int16_t i16 = 99;
    common::Error ei = orm::FromValue(c.in, i);
    common::Error eu = orm::FromValue(c.in, u);
    common::Error e8 = orm::FromValue(c.in, u8);
    common::Error e16 = orm::FromValue(c.in, i16);
    EXPECT_EQ(!ei, c.as_int64.has_value());
    EXPECT_EQ(!eu, c.as_uint64.has_value());
    EXPECT_EQ(!e8, c.as_uint8.has_value());
    EXPECT_EQ(!e16, c.as_int16.has_value());
    // A failed conversion leaves the field as it was.
    EXPECT_EQ(i, c.as_int64.value_or(99));
    EXPECT_EQ(u, c.as_uint64.value_or(99));
    EXPECT_EQ(u8, c.as_uint8.value_or(99));
    EXPECT_EQ(i16, c.as_int16.value_or(99));
  }
}

TEST(FromValue, TextFields) {
  struct Case {
    Value in;
    const char* text;
  };
  // A default Value is no error here: it replaces "old" with empty text.
  const Case cases[] = {{Value(), ""},
                        {Value(std::string("正文 🙂")), "正文 🙂"},
                        {Value(std::int64_t{-7}), "-7"},
                        {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
                        {Value(0.5), "0.5"}};
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_FALSE(orm::FromValue(c.in, out));
    EXPECT_EQ(out, c.text);
  }
}

TEST(IsZero, ZeroValuesOfEachKind) {
  EXPECT_TRUE(orm::IsZero(Value()));
  EXPECT_TRUE(orm::IsZero(Value(std::int64_t{0})));
  EXPECT_TRUE(orm::IsZero(Value(std::uint64_t{0})));
  EXPECT_TRUE(orm::IsZero(Value(std::string())));
  EXPECT_FALSE(orm::IsZero(Value(std::int64_t{-1})));
  // Text is zero when empty, not when it spells the number 0.
  EXPECT_FALSE(orm::IsZero(Value(std::string("0"))));
}

}  // namespace
