/*
 * Checks the parser that splits the inside of a tag into a name and its attributes, and the cache
 * behind it. A table of inputs is run through Parse, comparing the stored map, the attribute count
 * and the accessors with the expected results. The tag name lives in the same map under "tagname",
 * which GetItems filters out. Parse hands out shared sets, so the last tests check that equal text
 * yields the same object and that editing the result of GetItems does not reach it.
 */
#include "tqtemplate/attribute/attribute.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace attribute {
namespace {

struct ParseCase {
  const char* label;
  std::string text;
  std::optional<std::string> tag_name;  // nullopt: no "tagname" entry at all
  // Counts attributes as parsed, not map entries: x="1" X="2" counts 2 but leaves one entry, and
  // tagname='b' counts 1 though attributes stays empty. The leading tag name is not counted.
  std::int64_t count;
  Items attributes;  // everything but the tag name
};

// Builds inputs around the 1024-byte limit. "中" takes three bytes in UTF-8, so 341 of them plus
// "a" make exactly 1024.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases{
      {"bare name", "body", "body", 0, {}},
      {"bare name keeps its case", "Body", "Body", 0, {}},
      {"name before attributes is lower-cased", "Body x='1'", "body", 1, {{"x", "1"}}},
      {"name is lower-cased beyond ASCII", "ÄB x='1'", "äb", 1, {{"x", "1"}}},
      {"only blanks", "  \r\n\t ", std::nullopt, 0, {}},
      {"line breaks and tabs act as spaces",
       "field\n\titemname = \"标题\"\ntype='text'",
       "field",
       2,
       {{"itemname", "标题"}, {"type", "text"}}},
      {"tab ends the name", "a\tx='1'", "a", 1, {{"x", "1"}}},
      {"unicode white space is trimmed at both ends", "\u3000a x='1'\u00a0", "a", 1, {{"x", "1"}}},
      // A vertical tab is no blank: it stays in the name until the trim removes it.
      {"vertical tab is trimmed from the name", "a\v x='1'", "a", 1, {{"x", "1"}}},
      {"later value of a name wins, both count", "a x=\"1\" X=\"2\"", "a", 2, {{"x", "2"}}},
      {"empty value counts", "a x=\"\"", "a", 1, {{"x", ""}}},
      {"quotes of the other kinds stay in a value",
       "a x='say \"hi\"' y=\"it's\" z=`b'c\"`",
       "a",
       3,
       {{"x", "say \"hi\""}, {"y", "it's"}, {"z", "b'c\""}}},
      {"escaped quote stays escaped", "a x='it\\'s'", "a", 1, {{"x", "it\\'s"}}},
      {"escaped closing quote leaves the value open", "a x=\"a\\\"", "a", 0, {}},
      {"name runs up to the equals sign", "a readonly x='1'", "a", 1, {{"readonly x", "1"}}},
      {"name inside is lower-cased and trimmed", "a  X Y = '1'", "a", 1, {{"x y", "1"}}},
      {"tagname attribute replaces the name", "a tagname='b'", "b", 1, {}},
      {"no space: everything is the name", "a=1", "a=1", 0, {}},
      {"unclosed quote is dropped", "a x='1", "a", 0, {}},
      {"unquoted value ends at a space", "a x= 1 y='2'", "a", 2, {{"x", "1"}, {"y", "2"}}},
      {"unquoted value may hold an equals sign",
       "a x=b=c y='1'",
       "a",
       2,
       {{"x", "b=c"}, {"y", "1"}}},
      {"unquoted value at the end is dropped", "a y='2' x=1", "a", 1, {{"y", "2"}}},
      {"attribute right after a closing quote", "a x='1'y='2'", "a", 2, {{"x", "1"}, {"y", "2"}}},
      {"invalid bytes read as U+FFFD", "a\xff x='\xfe'", "a\uFFFD", 1, {{"x", "\uFFFD"}}},
      {"1024 bytes are accepted", repeat("中", 341) + "a", repeat("中", 341) + "a", 0, {}},
  };
  return cases;
}

TEST(AttributeParse, Cases) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.label);
    auto parsed = Parse(c.text);
    // Must be fatal, since the set is dereferenced next; a failure here also skips the remaining
    // cases.
    ASSERT_TRUE(parsed.Ok()) << parsed.Err().Text();
    const Attribute& set = *parsed.Value();
    // GetTagName returns "" when the entry is absent, so the map itself is checked to tell a
    // missing name from an empty one.
    if (c.tag_name) {
      EXPECT_EQ(set.Items.count("tagname"), 1U);
      EXPECT_EQ(set.GetTagName(), *c.tag_name);
    } else {
      EXPECT_EQ(set.Items.count("tagname"), 0U);
      EXPECT_EQ(set.GetTagName(), "");
    }
    EXPECT_EQ(set.Count, c.count);
    EXPECT_EQ(set.GetItems(), c.attributes);
  }
}

TEST(AttributeParse, Errors) {
  struct ErrorCase {
    const char* label;
    std::string text;
    std::string error;
  };
  // The limit applies to bytes, not characters: 2 + 1023 gives 1025, and 342 * 3 gives 1026. Blank
  // text is not an error like the empty string; the table above expects it to parse into an empty
  // set.
  const std::vector<ErrorCase> cases{
      {"empty", "", "attribute parse string is empty"},
      {"1025 bytes", "a " + repeat("b", 1023), "string exceeds maximum limit"},
      {"342 Chinese characters are 1026 bytes", repeat("中", 342), "string exceeds maximum limit"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Errors are not cached: the second call fails the same way.
    for (int round = 0; round < 2; ++round) {
      auto parsed = Parse(c.text);
      ASSERT_FALSE(parsed.Ok());
      EXPECT_EQ(parsed.Err().Text(), c.error);
    }
  }
}

TEST(AttributeParse, SameTextGivesTheSameSet) {
  auto first = Parse("cache_probe x='1'");
  auto second = Parse("cache_probe x='1'");
  ASSERT_TRUE(first.Ok() && second.Ok());
  // Compares addresses, not contents, to prove that the second call reused the first result. Both
  // results are still held, so a match cannot come from a freed address being used again.
  EXPECT_EQ(first.Value().get(), second.Value().get());

  // The key is taken before normalising: another spelling is another entry with equal content.
  auto spaced = Parse("cache_probe  x='1'");
  ASSERT_TRUE(spaced.Ok());
  EXPECT_NE(spaced.Value().get(), first.Value().get());
  EXPECT_EQ(spaced.Value()->Items, first.Value()->Items);
}

TEST(AttributeParse, GetItemsLeavesTheSetAlone) {
  auto parsed = Parse("a x='1'");
  ASSERT_TRUE(parsed.Ok());
  const Attribute& set = *parsed.Value();
  // The set may be handed to later callers with the same text, so leaving out "tagname" here must
  // not erase it from the set.
  Items copy = set.GetItems();
  EXPECT_EQ(copy, (Items{{"x", "1"}}));
  copy["y"] = "2";
  EXPECT_EQ(set.GetTagName(), "a");
  EXPECT_EQ(set.GetAtt("x"), "1");
  // A name that is not present reads as "", the same as an attribute with an empty value.
  EXPECT_EQ(set.GetAtt("y"), "");
  // The two entries are "tagname" and "x"; the "y" added to the copy must not show up.
  EXPECT_EQ(set.Items.size(), 2U);
}

}  // namespace
}  // namespace attribute
