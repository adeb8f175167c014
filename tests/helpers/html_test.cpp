#include "helpers/html.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HTMLToText, FollowsTheTreeAnHTML5ParserBuilds) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<p>One</p><p>Two &amp; three</p>", "OneTwo & three"},
      {"a<br>b<hr/>c", "abc"},
      {"x&nbsp;y &lt;z&gt; &#x1F600; &copy &unknown;", "x\u00A0y <z> 😀 © &unknown;"},
      // Text of script, style, title and textarea is text to the parser.
      {"<title>T</title><style>p{}</style><script>if (a < b) "
       "x();</script><textarea>&amp;</textarea>",
       "Tp{}if (a < b) x();&"},
      // Comments and the doctype go; white space inside text stays.
      {"<!DOCTYPE html><!-- note --><p>  two  spaces\n</p>", "  two  spaces\n"},
      // Broken markup is mended as a browser would.
      {"<p>open <b>bold <i>both</b> italic", "open bold both italic"},
      {"<table><tr><td>cell</td></tr></table>after", "cellafter"},
      {"</p>stray</div>", "stray"},
      {"<p attr='a>b'>q</p>", "q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helpers::HTMLToText(c.html), c.text) << c.html;
  }
}

TEST(HTMLToText, DeepNestingAndBinaryInputDoNotHurt) {
  // As deep as a catalogue's content column can hold.
  std::string deep;
  for (int i = 0; i < 13000; ++i) deep += "<div>";
  deep += "x";
  EXPECT_EQ(helpers::HTMLToText(deep), "x");
  std::string binary("a\0b\xff<p>c", 8);
  std::string text = helpers::HTMLToText(binary);
  EXPECT_TRUE(text.starts_with("a")) << text;
  EXPECT_TRUE(text.ends_with("c")) << text;
}

}  // namespace
