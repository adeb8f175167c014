/*
 * Runs the tag functions and the text functions against hand-made tags and data maps. A tag's name
 * attribute selects an entry of the data: TagField returns it as text, and TagRange parses the
 * tag's inner text as a template of field tags and repeats it for the elements of the list found
 * there. The lookup tables are checked to hold these same functions.
 */
#include "tqtemplate/functions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tqtemplate/attribute/text.hpp"

namespace tqtemplate {
namespace {

// Builds a tag without ParseTemplate, so that inner texts can be tried which no surrounding
// template has to accept. EXPECT is used because the ASSERT macros return void and do not compile
// in a function that returns a value.
TQTag tagWith(std::string_view header, std::string_view inner = {}) {
  TQTag tag;
  auto set = attribute::Parse(header);
  EXPECT_TRUE(set.Ok());
  tag.CAttribute = set.Value();
  tag.TagName = tag.CAttribute->GetTagName();
  tag.InnerText = attribute::DecodeUTF8(inner);
  return tag;
}

// A missing entry and an entry of another kind both give empty text, so a caller cannot tell them
// apart from the result.
TEST(TagField, ValueNamedByTheNameAttribute) {
  auto parsed = ParseTemplate("<{tq:f name='title'/}>");
  ASSERT_TRUE(parsed.Ok());
  const TQTag& tag = parsed.Value()->CTags[0];
  EXPECT_EQ(TagField(tag, D{{"title", "Hello"}}), "Hello");
  EXPECT_EQ(TagField(tag, D{}), "");
  // Only text is expected under the name; other kinds give empty text.
  EXPECT_EQ(TagField(tag, D{{"title", std::int64_t{5}}}), "");
  EXPECT_EQ(TagField(tag, D{{"title", std::vector<D>{D{}}}}), "");
  EXPECT_EQ(TagField(tag, D{{"title", std::monostate{}}}), "");
}

// The data map of a range tag named "list".
D listOf(std::vector<D> elements) { return D{{"list", std::move(elements)}}; }

TEST(TagRange, RepeatsTheInnerTextPerElement) {
  struct RangeCase {
    const char* label;
    std::string inner;
    D data;
    std::string output;
  };
  const std::string items = "<li>[field:title/] ([field:n/])</li>";
  // A field that is absent keeps its markup, while one that is present without being text or an
  // integer is replaced by nothing. The smallest 64-bit integer is written as a subtraction
  // because its magnitude does not fit the literal. An inner text that fails to parse makes the
  // whole result empty.
  const std::vector<RangeCase> cases{
      {"missing fields stay as markup", items,
       listOf({D{{"title", "A"}, {"n", std::int64_t{1}}}, D{{"title", "B"}}, D{}}),
       "<li>A (1)</li><li>B ([field:n/])</li><li>[field:title/] ([field:n/])</li>"},
      {"no list entry", items, D{}, ""},
      {"entry is no list", items, D{{"list", "text"}}, ""},
      {"empty list", items, listOf({}), ""},
      {"a paired field tag is replaced whole", "[field:a]old[/field:a]!",
       listOf({D{{"a", "x"}}, D{{"a", std::int64_t{7}}}}), "x!7!"},
      {"values of other kinds append nothing", "[field:a]old[/field:a]!",
       listOf({D{{"a", std::monostate{}}}, D{{"a", std::vector<D>{}}}}), "!!"},
      {"integers in decimal", "<[field:a/]>",
       listOf({D{{"a", std::int64_t{-9223372036854775807LL - 1}}}}), "<-9223372036854775808>"},
      {"positions in code points", "中[field:t/]文[field:u/]。",
       listOf({D{{"t", "甲"}, {"u", "乙"}}}), "中甲文乙。"},
      {"inner text of 10 code points does not parse", "[field:a/]", listOf({D{{"a", "x"}}}), ""},
      {"inner text with a bad closing tag does not parse", "[field:a]x[/field:b]",
       listOf({D{{"a", "x"}}}), ""},
      // The closing tag without "]" ends where the last paired tag ended (here 0), so the
      // copy resumes at the start of the inner text.
      {"closing tag cut off at the end", "[field:a]x[/field:a", listOf({D{{"a", "V"}}}),
       "V[field:a]x[/field:a"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TagRange(tagWith("r name='list'", c.inner), c.data), c.output);
  }
}

TEST(TagFunctions, Tables) {
  ASSERT_EQ(TagLibs().size(), 2U);
  // Comparing addresses shows that the name leads to the function itself, not to a wrapper; at()
  // throws if the name is missing.
  EXPECT_EQ(TagLibs().at("field"), &TagField);
  EXPECT_EQ(TagLibs().at("range"), &TagRange);
  ASSERT_EQ(TagFuncs().size(), 2U);
  EXPECT_EQ(TagFuncs().at("ToUpper"), &FuncToUpper);
  EXPECT_EQ(TagFuncs().at("ToLower"), &FuncToLower);
}

TEST(TextFunctions, SimpleCaseMapping) {
  struct CaseCase {
    std::string text;
    std::string upper;
    std::string lower;
  };
  // The single character ǅ is title case, so it changes in both directions. The stray byte FF
  // returns as U+FFFD because the text is decoded before it is mapped.
  const std::vector<CaseCase> cases{
      {"abc", "ABC", "abc"},
      {"ÄB", "ÄB", "äb"},
      {"中文 x", "中文 X", "中文 x"},
      {"straße", "STRAßE", "straße"},  // simple mapping: ß keeps one code point
      {"ǅ", "Ǆ", "ǆ"},
      {"a\xff", "A\uFFFD", "a\uFFFD"},
      {"", "", ""},
  };
  // The table entries take further arguments, which must not alter the result of either function.
  const std::vector<Value> extra{std::int64_t{1}, "ignored"};
  for (const CaseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FuncToUpper(c.text), c.upper);
    EXPECT_EQ(FuncToLower(c.text), c.lower);
    EXPECT_EQ(TagFuncs().at("ToUpper")(c.text, extra), c.upper);
    EXPECT_EQ(TagFuncs().at("ToLower")(c.text, extra), c.lower);
  }
}

}  // namespace
}  // namespace tqtemplate
