// A page's HTML from outside: its text must be the text of the tree gumbo builds for it, on
// documents small enough for gumbo to parse in good time.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/html.hpp"
#include "support/gumbo_text.hpp"

namespace {

// gumbo reads a numeric character reference into 32 bits that wrap: "&#x100000041;" comes out
// as "A", and some values as ill-formed UTF-8. Past U+10FFFF the text is U+FFFD for a browser and
// for us; documents with references that long are left out.
bool hasOverlongNumericRef(std::string_view html) {
  for (std::size_t at = html.find("&#"); at != std::string_view::npos;
       at = html.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    while (i < html.size() && html[i] == '0') ++i;
    std::size_t digits = 0;
    while (i + digits < html.size() &&
           (hex ? std::isxdigit(static_cast<unsigned char>(html[i + digits]))
                : std::isdigit(static_cast<unsigned char>(html[i + digits])))) {
      ++digits;
    }
    if (digits > 7) return true;
  }
  return false;
}

std::size_t findIgnoringCase(std::string_view html, std::string_view lower) {
  const auto it =
      std::search(html.begin(), html.end(), lower.begin(), lower.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it == html.end() ? std::string_view::npos : static_cast<std::size_t>(it - html.begin());
}

// gumbo, as built here, keeps its assertions, and some fail (the process aborts) on documents
// no site holds, which are left out: CDATA text in svg or math inside a table
// ("<table><svg><desc><![CDATA[x]]>y"), and an <html> or a <select> inside svg or math, which
// gumbo takes for the HTML one at times ("<table><svg><select><desc><select><td>").
bool abortsGumbo(std::string_view html) {
  if (html.find("[CDATA[") != std::string_view::npos) {
    for (std::string_view table_tag : {"<t", "<c"}) {
      if (findIgnoringCase(html, table_tag) != std::string_view::npos) return true;
    }
  }
  const std::size_t foreign =
      std::min(findIgnoringCase(html, "<svg"), findIgnoringCase(html, "<math"));
  if (foreign == std::string_view::npos) return false;
  const std::string_view inside = html.substr(foreign);
  return findIgnoringCase(inside, "<html") != std::string_view::npos ||
         findIgnoringCase(inside, "<select") != std::string_view::npos;
}

// The converter forgets the oldest of more than 16 formatting elements left open (gumbo keeps
// them all, and reopens them all for every piece of text after them, which costs time
// quadratic in the input). The tree differs then, and so can the text where the adoption
// agency moves it; documents with more formatting start tags than that are left out.
bool manyFormattingTags(std::string_view html) {
  static constexpr std::string_view kNames[] = {"a",      "b",      "big",  "code", "em",
                                                "font",   "i",      "nobr", "s",    "small",
                                                "strike", "strong", "tt",   "u"};
  int count = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < html.size() && std::isalpha(static_cast<unsigned char>(html[end]))) ++end;
    const std::string_view name = html.substr(at + 1, end - at - 1);
    for (std::string_view formatting : kNames) {
      if (name.size() == formatting.size() &&
          std::equal(name.begin(), name.end(), formatting.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        ++count;
      }
    }
  }
  return count > 16;
}

}  // namespace

// gumbo leaks a doctype's strings in a <noscript> in the head ("<noscript><!DOCTYPE x>"): a
// leak of the reference, not of the code under test.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LeakSanitizer looks for
extern "C" const char* __lsan_default_suppressions() { return "leak:libgumbo.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // Larger documents add nothing the small ones do not; and with more tags than this the cap
  // on the depth of the tree, which gumbo does not have, could come into play.
  if (size > 8192 || std::count(html.begin(), html.end(), '<') > 200) return 0;
  if (hasOverlongNumericRef(html) || abortsGumbo(html) || manyFormattingTags(html)) return 0;
  const std::string ours = helpers::HTMLToText(html);
  if (ours != support::GumboText(html)) __builtin_trap();
  return 0;
}
