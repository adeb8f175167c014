/*
 * Turns parsed tags and a data map into output text, and maps the case of text. The two constant
 * tables resolve a name to a function pointer. TagRange feeds a tag's inner text back through the
 * template parser and its cache, then splices element values between the literal stretches, using
 * the parser's code point positions.
 */
#include "tqtemplate/functions.hpp"

#include <algorithm>

#include "tqtemplate/attribute/text.hpp"

namespace tqtemplate {

namespace {

// Appends the code points [from, to) of `text`; a stretch that runs backwards or past the end
// (a closing tag without its TagEnd ends where the last paired tag ended) appends only what
// lies inside the text.
void appendStretch(std::string& out, std::u32string_view text, std::int64_t from, std::int64_t to) {
  const auto size = static_cast<std::int64_t>(text.size());
  // The start is clamped first because it is the lower bound for the end: with size 10, from 8 and
  // to 3, the end becomes 8 and nothing is appended.
  from = std::clamp<std::int64_t>(from, 0, size);
  to = std::clamp<std::int64_t>(to, from, size);
  attribute::AppendUTF8(
      out, text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

// A list or an empty value appends nothing, so a field holding one vanishes from the output.
void appendValue(std::string& out, const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out += *text;
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*number);
  }
}

std::string mapCase(std::string_view text, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    // An invalid byte still advances by one, so the loop ends; it comes out as the three bytes of
    // U+FFFD, which can outgrow the reservation.
    at += attribute::DecodeOne(text.substr(at), c);
    attribute::AppendUTF8(out, map(c));
  }
  return out;
}

}  // namespace

const std::map<std::string, TagLib, std::less<>>& TagLibs() {
  static const std::map<std::string, TagLib, std::less<>> table{{"field", &TagField},
                                                                {"range", &TagRange}};
  return table;
}

const std::map<std::string, TagFunc, std::less<>>& TagFuncs() {
  static const std::map<std::string, TagFunc, std::less<>> table{{"ToUpper", &FuncToUpper},
                                                                 {"ToLower", &FuncToLower}};
  return table;
}

std::string TagField(const TQTag& tag, const D& data) {
  auto found = data.find(tag.GetAttribute("name"));
  if (found == data.end()) return {};
  // Integers give empty text here, whereas TagRange prints them.
  const auto* text = std::get_if<std::string>(&found->second);
  return text == nullptr ? std::string() : *text;
}

std::string TagRange(const TQTag& tag, const D& data) {
  // A fresh parse needs at least 11 code points, the 7 of "[field:" plus 4; shorter inner text
  // fails and yields nothing.
  auto inner = parseTemplate(tag.GetInnerText(), "field", "[", "]", {});
  if (!inner) return {};
  auto found = data.find(tag.GetAttribute("name"));
  if (found == data.end()) return {};
  const auto* list = std::get_if<std::vector<D>>(&found->second);
  if (list == nullptr) return {};

  // This view borrows from the template, which `inner` keeps alive.
  const std::u32string_view text(inner.Value()->SourceString);
  const auto end = static_cast<std::int64_t>(text.size());
  std::string out;
  for (const D& element : *list) {
    // For "<li>[field:title/]</li>" the tag spans 4 to 18, so title "A" gives [0,4), "A", then
    // [18,23): "<li>A</li>".
    std::int64_t copy = 0;
    for (const TQTag& field : inner.Value()->CTags) {
      auto value = element.find(field.TagName);
      // A field the element lacks stays in the output as markup.
      if (value == element.end()) continue;
      appendStretch(out, text, copy, field.StartPos);
      appendValue(out, value->second);
      copy = field.EndPos;
    }
    appendStretch(out, text, copy, end);
  }
  return out;
}

std::string FuncToUpper(std::string_view text, std::span<const Value> /*args*/) {
  return mapCase(text, &attribute::SimpleUpper);
}

std::string FuncToLower(std::string_view text, std::span<const Value> /*args*/) {
  return mapCase(text, &attribute::SimpleLower);
}

}  // namespace tqtemplate
