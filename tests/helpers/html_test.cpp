#include "helpers/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "helpers/html_entities.hpp"
#include "support/gumbo_text.hpp"

namespace {

using namespace std::literals;

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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
      // Text misplaced in a table goes before the table.
      {"<table><tr><td>in</td></tr>out</table>", "outin"},
      {"<table><tr><td><table>x<tr><td>y</table>z</table>", "xyz"},
      // The newline that opens a <pre> or a <textarea> is not content.
      {"<pre>\n\nline</pre><textarea>\r\nbox</textarea>", "\nlinebox"},
      // Numeric references: windows-1252 for the C1 range, U+FFFD for what is no character.
      {"&#x80;&#150;&#0;&#xD800;&#x110000;&#x41", "€–\uFFFD\uFFFD\uFFFDA"},
      // Bytes that are not UTF-8, and controls, become U+FFFD, a maximal run at a time.
      {"a\xE2\x82z\xC0\xAF\x01", "a\uFFFDz\uFFFD\uFFFD\uFFFD"},
      // Inside svg, markup stays markup and CDATA is text.
      {"<svg><style><g>x</g>&amp;</style><![CDATA[<y>]]></svg>", "x&<y>"},
      {"<frameset><frame> text </frameset>", "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helpers::HTMLToText(c.html), c.text) << c.html;
  }
}

// Markup that exercises each part of the parser, checked against gumbo's text.
TEST(HTMLToText, GivesTheTextGumboGives) {
  const std::string_view cases[] = {
      // Character references: legacy names without ';', longest match, numeric forms.
      "&amp &ampx &notit; &notin; &not &AMP; &lt3 &Aacute &aacute;x &#38; &#x26 &#X26; &# &#x;",
      "&CounterClockwiseContourIntegral; &NotNestedGreaterGreater; &bne; &fjlig; &&;",
      "&#128;&#129;&#130;&#141;&#159;&#160;&#xFFFE;&#1;&#13;&#x10FFFF;&#1114112;&#00000065;",
      // Script data with its escapes: <!-- ... --> and a nested <script>.
      "<script><!--<script>a</script>b</script>c-->d</script>e",
      "<script><!-- x --!> </script>y",
      "<script>a<!--b</script>c",
      "<script>a</scrip></script >b</SCRIPT foo>c",
      "<script>\r\n\0x</script>"sv,
      // Raw text, RCDATA and end tags that are not theirs.
      "<style>a</styl></style >b<xmp><b>&amp;</xmp><iframe><p>x</iframe>",
      "<title>a &amp; <b></title>b<textarea>\n\nt</textarea><noembed>&lt;</noembed>",
      "<noframes><b>x</noframes></p><noscript><b>&amp;</b></noscript>",
      "<plaintext>a</plaintext><b>&amp;",
      "<head><noscript><style>&amp;</style>x</noscript></head>y",
      // Tags: quoted attribute values with '>', self-closing, bogus comments, stray '<'.
      "<a href='x>y' title=\"a>b\" c=d>t</a><br/><? pi ?>u</ x>v<>w< x<3 </>y",
      "<div a='1 b=\"2\">x</div>z",
      "<!-->a<!--->b<!---->c<!-- -- -->d<!--x--!>e<!--<!-- -->f<!",
      "<!DOCTYPE html PUBLIC \"a>b\">x<!doctype>y",
      // Tables: foster-parented text, white space that stays, captions and column groups.
      "<table>a<tr>b<td>c</td>d</tr>e</table>f",
      "<table> <tr> <td>x</td> </tr> </table>",
      "<table><b>bold<tr><td>c</td></tr>after</b></table>tail",
      "<table><caption>cap<td>x</caption>y</table>",
      "<table><colgroup> a <col> b</colgroup>c</table>",
      "<table><tr><td>1<table>2<tr><td>3</td></tr>4</table>5</td></tr>6</table>7",
      "<table><input type=hidden>x<input>y<form>z</table>",
      "<table><select><option>a<tr><td>b</select>c",
      // Head, body and frameset.
      "<head> <title>t</title> </head> <meta> <title>late</title> <body> x",
      "<html> <head></head> <style>s</style> <body>b</body> </html> after",
      " <div>\n</div> <frameset> x <frame> y </frameset> z <noframes>n</noframes>",
      "<p>text</p><frameset>x",
      // Lists, paragraphs, headings, formatting reopened after a block closes them.
      "<ul><li>a<li>b<dd>c<dt>d</ul><p>e<h1>f<h2>g</h1>h",
      "<p><b><i>a</p>b</i>c</b>d<a>e<a>f</a>g",
      "<b id=1><b id=1><b id=1><b id=1>x</b></b></b></b>y<p>z",
      "<nobr>a<nobr>b</nobr>c<button>d<button>e",
      // Misnested formatting that the adoption agency moves, with text that moves along.
      "<a><b><l><ua><e><p>x<a><dt>y",
      "<i><u><v><v><a><li>b</i><li>x<a>",
      "<b>1<div>2<i>3</b>4</div>5</i>6",
      // select, template, ruby, isindex, image, foreign content.
      "<select>a<option>b<optgroup>c<p>d<input>e</select>f",
      "<template>a<tr><td>b</td></tr>c<td>d</template>e",
      "<table><li><template><tr>x</template><li>y</table>",
      "<ruby>a<rb>b<rt>c<rtc>d<rp>e</ruby>f",
      "<isindex prompt=\"&amp;q &notit\">x<isindex>",
      "<a><p><u><isindex>x",
      "<image>a<svg><image/>b</svg>",
      "<svg><desc><b>a</b></desc><foreignObject>&amp;<![CDATA[c]]></foreignObject>\0</svg>"sv,
      "<math><mi><b>a</b><mglyph>b</mglyph></mi><annotation-xml encoding=text/html><p>c</p>",
      "<math><annotation-xml><svg><p>a</annotation-xml><ms><svg><p>b",
      "<svg><font color=red>a</font><font>b</font><p>c</svg>d",
      "<svg><g>a</G >b</g>c<script>d&amp;</script></svg>",
      "<svg><title></></title>\0</svg>"sv,
      "<svg><select><foreignObject><table><table>a<tr>b",
      "<svg><template><foreignObject>a<select><select>b",
      // U+0000 where each mode puts it, CR and CR LF, text after the end of the body.
      "a\0b<table>\0<tr>c\0</table><select>\0</select><svg>\0</svg>"sv,
      "a\rb\r\nc\n\rd</body>\r</html> e",
  };
  for (std::string_view html : cases) {
    EXPECT_EQ(helpers::HTMLToText(html), support::GumboText(html)) << html;
  }
}

TEST(HTMLToText, KnowsEveryNamedCharacterReference) {
  for (const helpers::NamedCharRef& ref : helpers::kNamedCharRefs) {
    const std::string name(ref.name);
    // In text, and in an attribute, where a bare legacy name before '=' or a letter stays.
    for (const std::string& html :
         {"&" + name + "x;", "&" + name + "=", "<isindex prompt='&" + name + "x'>"}) {
      EXPECT_EQ(helpers::HTMLToText(html), support::GumboText(html)) << html;
    }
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

// Past the depth at which the parser stops nesting, the text is what a shallow document of
// the same shape gives.
TEST(HTMLToText, DeepDocumentsKeepTheirText) {
  struct Case {
    std::string_view open;
    std::string_view close;
  } cases[] = {
      {"<div>", "</div>"},
      {"<span>", "</span>"},
      {"<b>", "</b>"},
      {"<table><tr><td>", "</td></tr></table>"},
      {"<p>", "</p>"},
      {"<li>", "</li>"},
      {"<div><span><b><i><table><tr><td><p><li><ul><pre>\n", "</pre></ul></td></tr></table>"},
      {"<svg><g><desc><math><mi>", "</mi></math></desc></g></svg>"},
  };
  for (const Case& c : cases) {
    const auto document = [&](int depth) {
      return repeat(c.open, depth) + "x<textarea>&lt;y</textarea><script>a<b</script>" +
             repeat(c.close, depth) + "z";
    };
    EXPECT_EQ(helpers::HTMLToText(document(100000)), support::GumboText(document(10))) << c.open;
  }
}

}  // namespace
