/*
 * Drives the template parser through a table of sources, then checks its helper functions and its
 * cache. A parse yields either an error text or a shared template whose tags carry code-point
 * positions, inner text and an attribute set. Parsed templates stay in a cache that lasts for the
 * whole process and is keyed by the source alone, so tests that need a real parse must use a
 * source no other test has used. The TQENV variable, also process-wide, switches the cache lookup
 * off.
 */
#include "tqtemplate/template.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tqtemplate/attribute/text.hpp"

namespace tqtemplate {
namespace {

// What one parsed tag must look like. The positions are code points in the whole source, with end
// one past the last character: <{tq:title/}> at the very start runs from 0 to 13.
struct ExpectedTag {
  std::string name;
  std::int64_t start;
  std::int64_t end;
  std::string inner;
  attribute::Items attributes;  // without the tag name
};

// One source with its settings, and either the tags it gives or the error it fails with. When
// error is set, tags is not looked at.
struct TemplateCase {
  const char* label;
  std::string source;
  std::string name_space;  // empty: the defaults
  std::string tag_start;
  std::string tag_end;
  std::vector<ExpectedTag> tags;
  std::string error;  // non-empty: the parse fails with exactly this text
};

// The cases also fix some less expected rules. A bare header List closes with List, but List with
// an attribute does not. The closing name is read up to 65 characters, so 64 still match and 70
// show up as 65 in the error. The position in an error is where the closing tag starts: in
// <{tq:a}>x<{/tq:b}> the opening takes 0 to 7 and x is 8, which gives 9.
const std::vector<TemplateCase>& templateCases() {
  // Built once on first use and returned by reference, so both loops of the test walk the same
  // table.
  static const std::vector<TemplateCase> cases{
      {"self-closing", "<{tq:title/}>", "", "", "", {{"title", 0, 13, "", {}}}, ""},
      {"positions count code points", "中文<{tq:a/}>", "", "", "", {{"a", 2, 11, "", {}}}, ""},
      {"invalid byte is one code point", "\xff<{tq:a/}>", "", "", "", {{"a", 1, 10, "", {}}}, ""},
      {"paired with an attribute",
       "<{tq:list name='x'}>AB<{/tq:list}>",
       "",
       "",
       "",
       {{"list", 0, 34, "AB", {{"name", "x"}}}},
       ""},
      {"blanks in the closing name",
       "<{tq:list}>AB<{/tq: li st }>",
       "",
       "",
       "",
       {{"list", 0, 28, "AB", {}}},
       ""},
      {"bare name keeps its case",
       "<{tq:List}>A<{/tq:List}>",
       "",
       "",
       "",
       {{"List", 0, 24, "A", {}}},
       ""},
      {"64-character closing name is read in full",
       "<{tq:" + std::string(64, 'n') + "}>x<{/tq:" + std::string(64, 'n') + "}>",
       "",
       "",
       "",
       {{std::string(64, 'n'), 0, 144, "x", {}}},
       ""},
      {"blanks before the slash", "<{tq:a / }>xyz", "", "", "", {{"a", 0, 11, "", {}}}, ""},
      {"a line feed after the slash makes a paired tag",
       "<{tq:a /\n}>xyz<{/tq:a}>",
       "",
       "",
       "",
       {{"a", 0, 23, "xyz", {}}},
       ""},
      {"tags in the order completed",
       "<{tq:a}>1<{/tq:a}><{tq:b}>2<{/tq:b}><{tq:c/}>",
       "",
       "",
       "",
       {{"a", 0, 18, "1", {}}, {"b", 18, 36, "2", {}}, {"c", 36, 45, "", {}}},
       ""},
      {"quoted values with blanks and quotes",
       "<{tq:a x='1 2'/}><{tq:b y=\"it's\"/}>",
       "",
       "",
       "",
       {{"a", 0, 17, "", {{"x", "1 2"}}}, {"b", 17, 35, "", {{"y", "it's"}}}},
       ""},
      {"a lone first character of TagEnd stays in the header",
       "<{tq:a x='}'/}>",
       "",
       "",
       "",
       {{"a", 0, 15, "", {{"x", "}"}}}},
       ""},
      {"stray closing tag, unclosed tag and stray TagEnd",
       "<{/tq:a}>t}><{tq:b}>never closed",
       "",
       "",
       "",
       {},
       ""},
      {"TagEnd inside a quoted value ends the header", "<{tq:a x='}>'/}>", "", "", "", {}, ""},
      {"a self-closing tag ends the open paired tag",
       "<{tq:a}><{tq:b/}><{/tq:a}>",
       "",
       "",
       "",
       {{"b", 8, 17, "", {}}},
       ""},
      // The inner text keeps what it gathered and restarts after the inner TagEnd.
      {"paired tags do not nest",
       "<{tq:a}>x<{tq:a}>y<{/tq:a}>z<{/tq:a}>",
       "",
       "",
       "",
       {{"a", 9, 27, "x<{tq:ay", {}}},
       ""},
      {"field set",
       "<field:body itemname=\"标题\">\n</field:body><field:t/>",
       "field",
       "<",
       ">",
       {{"body", 0, 40, "\n", {{"itemname", "标题"}}}, {"t", 40, 50, "", {}}},
       ""},
      {"square delimiters",
       "[field:a]old[/field:a]!",
       "field",
       "[",
       "]",
       {{"a", 0, 22, "old", {}}},
       ""},
      {"namespace with a hyphen", "<{a-1:x/}>yy", "a-1", "", "", {{"x", 0, 10, "", {}}}, ""},
      // The minimum length counts the prefix in bytes: «<{a中:» is 7 bytes but 5 code points,
      // so the source needs 11 code points.
      {"multibyte namespace: too short by bytes",
       "<{a中:x/}> ",
       "a中",
       "",
       "",
       {},
       "source string is invalid"},
      {"multibyte namespace: long enough",
       "<{a中:x/}>  ",
       "a中",
       "",
       "",
       {{"x", 0, 9, "", {}}},
       ""},
      // A closing name whose scan finds no TagEnd still closes the tag; its end is where the
      // last paired tag ended.
      {"closing tag cut off at the end",
       "<{tq:a}>xy<{/tq:a",
       "",
       "",
       "",
       {{"a", 0, 0, "xy", {}}},
       ""},
      {"closing tag cut off after a paired tag",
       "<{tq:p}>1<{/tq:p}><{tq:a}>xy<{/tq:a}",
       "",
       "",
       "",
       {{"p", 0, 18, "1", {}}, {"a", 18, 18, "xy", {}}},
       ""},
      {"closing prefix inside the first header", "<{tq:a <{/tq:a}>rest", "", "", "", {}, ""},
      // Inside a header the closing tag is checked against the last paired tag opened.
      {"closing prefix inside a later header",
       "<{tq:a}>1<{/tq:a}><{tq:b <{/tq:a}>z",
       "",
       "",
       "",
       {{"a", 0, 18, "1", {}}, {"a", 18, 34, "", {}}},
       ""},

      {"too short", "<{tq:a}>", "", "", "", {}, "source string is invalid"},
      {"empty", "", "", "", "", {}, "source string is invalid"},
      {"closing name differs in case",
       "<{tq:List x='1'}>A<{/tq:List}>",
       "",
       "",
       "",
       {},
       "[RVTemplate]tag character postion 18, 'List' error！"},
      {"closing name differs",
       "<{tq:a}>x<{/tq:b}>",
       "",
       "",
       "",
       {},
       "[RVTemplate]tag character postion 9, 'b' error！"},
      {"closing name with a stray TagEnd character",
       "<{tq:a}>x<{/tq:a}x}>",
       "",
       "",
       "",
       {},
       "[RVTemplate]tag character postion 9, 'a}x' error！"},
      {"closing name cut off at 65 characters",
       "<{tq:a}>x<{/tq:" + std::string(70, 'b') + "}>",
       "",
       "",
       "",
       {},
       "[RVTemplate]tag character postion 9, '" + std::string(65, 'b') + "' error！"},
      {"cut-off closing name that differs",
       "<{tq:a}>xy<{/tq:b",
       "",
       "",
       "",
       {},
       "[RVTemplate]tag character postion 10, 'b' error！"},
      {"empty header", "<{tq:}>x<{/tq:}>", "", "", "", {}, "attribute parse string is empty"},
      {"nothing before the slash",
       "<{tq:/}>abc",
       "",
       "",
       "",
       {},
       "attribute parse string is empty"},
      {"header over 1024 bytes",
       "<{tq:" + std::string(1100, 'a') + "/}>",
       "",
       "",
       "",
       {},
       "string exceeds maximum limit"},
      {"namespace without a letter or digit",
       "<{中文:a/}>xyz",
       "中文",
       "",
       "",
       {},
       "tqtemplate namespace is invalid"},
      {"same delimiters", "%%tq:a/%%xyz", "", "%%", "%%", {}, "tagstart or tagend is invalid"},
  };
  return cases;
}

TEST(ParseTemplate, Cases) {
  // The cache key is the source alone, so a source repeated here would answer from the cache.
  std::set<std::string> sources;
  // The whole table is checked before the first parse, so a repeated source stops the test at once
  // rather than appearing later as a puzzling mismatch.
  for (const TemplateCase& c : templateCases()) {
    // insert reports false in second when the source is already in the set.
    ASSERT_TRUE(sources.insert(c.source).second) << "repeated source in " << c.label;
  }

  for (const TemplateCase& c : templateCases()) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseTemplate(c.source, c.name_space, c.tag_start, c.tag_end);
    if (!c.error.empty()) {
      // A fatal check, because the error is read next and exists only when the parse failed.
      ASSERT_FALSE(parsed.Ok());
      EXPECT_EQ(parsed.Err().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.Ok()) << parsed.Err().Text();
    const TQTemplate& tpl = *parsed.Value();
    // The template keeps the source decoded, so an invalid byte in it appears as U+FFFD and the
    // tag positions index this string directly.
    EXPECT_EQ(tpl.SourceString, attribute::DecodeUTF8(c.source));
    // Both the stored count and the real size must match before the loop indexes CTags; a shorter
    // vector would otherwise be read past its end.
    ASSERT_EQ(tpl.Count, static_cast<std::int64_t>(c.tags.size()));
    ASSERT_EQ(tpl.CTags.size(), c.tags.size());
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
      // Adds the tag's index to the case label in failure messages.
      SCOPED_TRACE(i);
      const TQTag& tag = tpl.CTags[i];
      const ExpectedTag& want = c.tags[i];
      // The id is the tag's index in CTags, which is the order in which tags were completed, not
      // opened.
      EXPECT_EQ(tag.TagID, static_cast<std::int64_t>(i));
      EXPECT_EQ(tag.TagName, want.name);
      EXPECT_EQ(tag.StartPos, want.start);
      EXPECT_EQ(tag.EndPos, want.end);
      EXPECT_EQ(tag.GetInnerText(), want.inner);
      // The set is held by pointer and dereferenced just below, so a null has to end the test
      // here.
      ASSERT_NE(tag.CAttribute, nullptr);
      // The name is held twice, in the tag and in its attribute set, and the two must agree.
      EXPECT_EQ(tag.CAttribute->GetTagName(), want.name);
      EXPECT_EQ(tag.CAttribute->GetItems(), want.attributes);
      // Parsing alone leaves a tag unreplaced and its value empty.
      EXPECT_FALSE(tag.IsReplace);
      EXPECT_EQ(tag.TagValue, "");
    }
  }
}

// Left-out settings become tq, <{ and }>, and given ones are stored as passed. Both sources appear
// only here; a cached template would report the settings of its first parse instead.
TEST(ParseTemplate, DefaultsAndSettingsAreKept) {
  auto defaults = ParseTemplate("<{tq:settings_probe/}>");
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(defaults.Value()->NameSpace, "tq");
  EXPECT_EQ(defaults.Value()->TagStart, "<{");
  EXPECT_EQ(defaults.Value()->TagEnd, "}>");

  auto custom = ParseTemplate("[field:settings_probe/]", "field", "[", "]");
  ASSERT_TRUE(custom.Ok());
  EXPECT_EQ(custom.Value()->NameSpace, "field");
  EXPECT_EQ(custom.Value()->TagStart, "[");
  EXPECT_EQ(custom.Value()->TagEnd, "]");
}

TEST(ParseTemplate, TagsShareCachedAttributeSets) {
  // The words after the tags make the two sources differ, so the template cache cannot answer the
  // second call. The header text is the same, and that alone makes both tags point to one
  // attribute set.
  auto first = ParseTemplate("<{tq:shared x='1'/}> one");
  auto second = ParseTemplate("<{tq:shared x='1'/}> two");
  ASSERT_TRUE(first.Ok() && second.Ok());
  // Equal pointers mean the set is shared between templates, so a change made through one tag
  // would be seen through the other.
  EXPECT_EQ(first.Value()->CTags[0].CAttribute.get(), second.Value()->CTags[0].CAttribute.get());
  EXPECT_EQ(first.Value()->CTags[0].GetAttribute("x"), "1");
  EXPECT_EQ(first.Value()->CTags[0].GetAttribute("missing"), "");
}

// The slash counts as the end of a header if only spaces or tabs follow it; a line feed does not
// qualify. The position is a byte offset, 3 for 中/ because that character takes three bytes, and
// -1 when nothing is found.
TEST(IsEndOfForwardSlash, Cases) {
  struct SlashCase {
    std::string header;
    bool found;
    std::int64_t position;
  };
  const std::vector<SlashCase> cases{
      {"a/", true, 1},     {"a / \t ", true, 2}, {"/", true, 0},  {"中/", true, 3},
      {"a/ x", false, -1}, {"a /\n", false, -1}, {"", false, -1}, {" \t", false, -1},
  };
  for (const SlashCase& c : cases) {
    SCOPED_TRACE(c.header);
    const auto [found, position] = IsEndOfForwardSlash(c.header);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(position, c.position);
  }
}

TEST(CheckNameSpaceAndTag, Cases) {
  struct SettingsCase {
    std::string name_space;
    std::string tag_start;
    std::string tag_end;
    std::string error;
  };
  // A namespace needs at least one letter or digit, so a-1 passes and -_- does not. The delimiters
  // must be non-empty and differ from each other.
  const std::vector<SettingsCase> cases{
      {"tq", "<{", "}>", ""},
      {"a-1", "<", ">", ""},
      {"-_-", "<{", "}>", "tqtemplate namespace is invalid"},
      {"中文", "<{", "}>", "tqtemplate namespace is invalid"},
      {"", "<{", "}>", "tqtemplate namespace is invalid"},
      {"tq", "%%", "%%", "tagstart or tagend is invalid"},
      {"tq", "", "}>", "tagstart or tagend is invalid"},
      {"tq", "<{", "", "tagstart or tagend is invalid"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name_space + " " + c.tag_start + " " + c.tag_end);
    TQTemplate tpl;
    tpl.NameSpace = c.name_space;
    tpl.TagStart = c.tag_start;
    tpl.TagEnd = c.tag_end;
    // The check is called directly on a template filled by hand, where an empty setting is an
    // error; ParseTemplate puts the defaults in place of empty settings.
    const common::Error err = checkNameSpaceAndTag(tpl);
    // An error converts to true when it is set; an unset one must also have empty text.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_EQ(err.Text(), c.error);
  }
}

// Groups the tests that depend on what the cache holds. The environment outlives a test, so TQENV
// is removed afterwards, even when an assertion ended the test early; a leftover dev would break
// the pointer comparisons of later tests.
class TemplateCache : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TQENV"); }
};

TEST_F(TemplateCache, SameTextGivesTheSameTemplate) {
  auto first = ParseTemplate("<{tq:cache_same/}>");
  auto second = ParseTemplate("<{tq:cache_same/}>");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_EQ(first.Value().get(), second.Value().get());
}

TEST_F(TemplateCache, OtherSettingsGetTheFirstTemplate) {
  // The text holds a tag for either set of settings, so the tag name tells which parse produced
  // the template. The second call asks for field tags and still gets cache_settings.
  const std::string source = "<{tq:cache_settings/}>[field:other/]";
  auto first = ParseTemplate(source);
  auto second = ParseTemplate(source, "field", "[", "]");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_EQ(first.Value().get(), second.Value().get());
  EXPECT_EQ(second.Value()->NameSpace, "tq");
  EXPECT_EQ(second.Value()->CTags[0].TagName, "cache_settings");
}

TEST_F(TemplateCache, FailedParseStoresNothing) {
  // Under the defaults the empty header makes this fail; under the field settings the same text is
  // valid. The second call can only succeed if the failure left nothing under the shared key.
  const std::string source = "<{tq:}>x<{/tq:}>[field:cache_failed/]";
  auto failed = ParseTemplate(source);
  ASSERT_FALSE(failed.Ok());
  auto other = ParseTemplate(source, "field", "[", "]");
  ASSERT_TRUE(other.Ok()) << other.Err().Text();
  EXPECT_EQ(other.Value()->CTags[0].TagName, "cache_failed");
}

TEST_F(TemplateCache, DevModeParsesAnewAndReplaces) {
  const std::string source = "<{tq:cache_dev x='1'}>body<{/tq:cache_dev}>";
  auto cached = ParseTemplate(source);
  ASSERT_TRUE(cached.Ok());

  setenv("TQENV", "dev", 1);
  auto fresh = ParseTemplate(source);
  ASSERT_TRUE(fresh.Ok());
  // The comparison is sound because cached still holds the old template, so its address cannot
  // have been given to the new one.
  EXPECT_NE(fresh.Value().get(), cached.Value().get());
  EXPECT_EQ(fresh.Value()->SourceString, cached.Value()->SourceString);
  ASSERT_EQ(fresh.Value()->Count, 1);
  EXPECT_EQ(fresh.Value()->CTags[0].GetInnerText(), "body");

  // Only exactly "dev" turns the cache off; the dev parse replaced the stored template.
  setenv("TQENV", "Dev", 1);
  auto after = ParseTemplate(source);
  ASSERT_TRUE(after.Ok());
  // Had the dev parse not been stored, this lookup would return the template held by cached.
  EXPECT_EQ(after.Value().get(), fresh.Value().get());
}

TEST_F(TemplateCache, ExplicitKeyIsUsedAsGiven) {
  // The lower-case function takes the cache key as its last argument instead of deriving it from
  // the source. Two different sources under one key therefore give the first template, and keeping
  // keys distinct is up to the caller.
  auto first = parseTemplate("<{tq:keyed_one/}>", "", "", "", "explicit-key");
  auto second = parseTemplate("<{tq:keyed_two/}>", "", "", "", "explicit-key");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_EQ(first.Value().get(), second.Value().get());
  EXPECT_EQ(second.Value()->CTags[0].TagName, "keyed_one");
}

}  // namespace
}  // namespace tqtemplate
