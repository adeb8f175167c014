#include "helpers/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/utf8.hpp"
#include "helpers/html_entities.hpp"

namespace helpers {

namespace {

// In the order of HTMLTag.
// clang-format off
constexpr std::array<std::string_view, kHTMLTagCount - 1> kTagNames{
    "a", "abbr", "acronym", "address", "annotation-xml", "applet", "area", "article", "aside",
    "audio", "b", "base", "basefont", "bdi", "bdo", "bgsound", "big", "blink", "blockquote", "body",
    "br", "button", "canvas", "caption", "center", "cite", "code", "col", "colgroup", "data",
    "datalist", "dd", "del", "desc", "details", "dfn", "dir", "div", "dl", "dt", "em", "embed",
    "fieldset", "figcaption", "figure", "font", "footer", "foreignobject", "form", "frame",
    "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "i",
    "iframe", "image", "img", "input", "ins", "isindex", "kbd", "keygen", "label", "legend", "li",
    "link", "listing", "main", "malignmark", "map", "mark", "marquee", "math", "menu", "menuitem",
    "meta", "meter", "mglyph", "mi", "mn", "mo", "ms", "mtext", "multicol", "nav", "nextid", "nobr",
    "noembed", "noframes", "noscript", "object", "ol", "optgroup", "option", "output", "p", "param",
    "plaintext", "pre", "progress", "q", "rb", "rp", "rt", "rtc", "ruby", "s", "samp", "script",
    "section", "select", "small", "source", "spacer", "span", "strike", "strong", "style", "sub",
    "summary", "sup", "svg", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead",
    "time", "title", "tr", "track", "tt", "u", "ul", "var", "video", "wbr", "xmp",
};
// clang-format on
static_assert(std::is_sorted(kTagNames.begin(), kTagNames.end()));
static_assert(kTagNames[static_cast<std::size_t>(HTMLTag::kXmp)] == "xmp");

constexpr std::uint32_t hashName(std::string_view name) {
  std::uint32_t h = 2166136261U;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

// An open-addressing table from name to index, built at compile time: a lookup is one hash
// and, nearly always, one comparison.
template <std::size_t kSlots, std::size_t kCount>
class NameIndex {
 public:
  static constexpr std::uint16_t kEmpty = 0xFFFF;

  constexpr explicit NameIndex(const std::array<std::string_view, kCount>& names) {
    slots_.fill(kEmpty);
    for (std::size_t i = 0; i < kCount; ++i) {
      std::size_t at = hashName(names[i]) & (kSlots - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (kSlots - 1);
      slots_[at] = static_cast<std::uint16_t>(i);
    }
  }

  // The index of `name` among the names it was built from, or kEmpty.
  [[nodiscard]] constexpr std::uint16_t Find(
      std::string_view name, const std::array<std::string_view, kCount>& names) const {
    for (std::size_t at = hashName(name) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
      const std::uint16_t i = slots_[at];
      if (i == kEmpty || names[i] == name) return i;
    }
  }

 private:
  static_assert((kSlots & (kSlots - 1)) == 0 && kCount * 2 <= kSlots);
  std::array<std::uint16_t, kSlots> slots_{};
};

constexpr std::size_t kNamedCharRefCount = std::size(kNamedCharRefs);
constexpr auto kCharRefNames = [] {
  std::array<std::string_view, kNamedCharRefCount> names{};
  for (std::size_t i = 0; i < kNamedCharRefCount; ++i) names[i] = kNamedCharRefs[i].name;
  return names;
}();
constexpr NameIndex<8192, kNamedCharRefCount> kCharRefIndex(kCharRefNames);
constexpr NameIndex<512, kTagNames.size()> kTagIndex(kTagNames);

constexpr std::size_t longestName(bool with_semicolon) {
  std::size_t longest = 0;
  for (const NamedCharRef& ref : kNamedCharRefs) {
    if (ref.name.ends_with(';') == with_semicolon) longest = std::max(longest, ref.name.size());
  }
  return longest;
}
constexpr std::size_t kLongestName = longestName(true);
constexpr std::size_t kLongestLegacyName = longestName(false);

// Attributes past this many on one tag are not looked at.
constexpr std::size_t kMaxAttributes = 64;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view raw, std::string_view lower) {
  if (raw.size() != lower.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (toLower(raw[i]) != lower[i]) return false;
  }
  return true;
}

// Bytes of text that pass through unchanged: printable ASCII but '&', '<' and '\r', and the
// white space a parser keeps. Everything else takes the slow path.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  plain['&'] = plain['<'] = false;
  plain['\t'] = plain['\n'] = plain['\f'] = true;
  return plain;
}();

struct Decoded {
  char32_t code_point;  // kIllFormed when the bytes are not UTF-8
  std::size_t length;   // for ill-formed bytes, the maximal subpart, replaced as one
};
constexpr char32_t kIllFormed = 0xFFFFFFFF;

Decoded decodeUTF8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kIllFormed, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || byte(i + k) < lo || byte(i + k) > hi) return {kIllFormed, k};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, need + 1};
}

// Characters the input stream turns into U+FFFD besides ill-formed bytes (as gumbo does):
// controls other than white space, C1 controls and noncharacters.
constexpr bool replacedInInput(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r') ||
         (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// What a numeric character reference to 0x80-0x9F stands for: the windows-1252 reading that
// pages written in it meant.
constexpr std::array<char16_t, 32> kC1Replacements{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const NamedCharRef* findNamedRef(std::string_view name) {
  const std::uint16_t i = kCharRefIndex.Find(name, kCharRefNames);
  return i == kCharRefIndex.kEmpty ? nullptr : &kNamedCharRefs[i];
}

// The length of the longest prefix of `s` that is a complete tag name terminated as the end
// tag states want it: ASCII letters followed by white space, '/' or '>'. 0 if there is none.
std::size_t endTagNameLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isAlpha(s[n])) ++n;
  if (n == 0 || n == s.size()) return 0;
  const char after = s[n];
  return IsHTMLWhitespace(after) || after == '/' || after == '>' ? n : 0;
}

// A tag's name as gumbo reads it back from the tag's text ('<' to '>'): for what starts
// "</", all that is inside; otherwise what follows '<' up to C white space or '/'.
std::string_view nameInText(std::string_view tag) {
  if (tag[1] == '/') return tag.substr(2, tag.size() - 3);
  std::string_view name = tag.substr(1, tag.size() - 2);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '/') return name.substr(0, i);
  }
  return name;
}

HTMLTag tagFromRawName(std::string_view raw) {
  constexpr std::size_t kLongestTag = 14;  // annotation-xml
  if (raw.size() > kLongestTag) return HTMLTag::kUnknown;
  std::array<char, kLongestTag> lower{};
  for (std::size_t i = 0; i < raw.size(); ++i) lower[i] = toLower(raw[i]);
  return HTMLTagFromName(std::string_view(lower.data(), raw.size()));
}

}  // namespace

HTMLTag HTMLTagFromName(std::string_view lower_name) {
  const std::uint16_t i = kTagIndex.Find(lower_name, kTagNames);
  return i == kTagIndex.kEmpty ? HTMLTag::kUnknown : static_cast<HTMLTag>(i);
}

void HTMLTokenizer::Run(HTMLTokenSink& sink) {
  sink_ = &sink;
  while (pos_ < input_.size()) {
    switch (state_) {
      case State::kData: data(); break;
      case State::kRCDATA: rawText(true); break;
      case State::kRAWTEXT: rawText(false); break;
      case State::kScriptData: scriptData(); break;
      case State::kPLAINTEXT:
        text(input_.substr(pos_), TextKind::kRaw);
        pos_ = input_.size();
        break;
    }
  }
  sink.EndOfFile();
}

void HTMLTokenizer::data() {
  const std::size_t lt = input_.find('<', pos_);
  const std::size_t end = lt == std::string_view::npos ? input_.size() : lt;
  if (end > pos_) text(input_.substr(pos_, end - pos_), TextKind::kData);
  pos_ = end;
  if (pos_ < input_.size()) tagOpen();
}

// RCDATA and RAWTEXT: text up to the end tag of the element that started them.
void HTMLTokenizer::rawText(bool char_refs) {
  std::size_t end = pos_;
  for (;;) {
    end = input_.find("</", end);
    if (end == std::string_view::npos || appropriateEndTagAt(end)) break;
    end += 2;
  }
  if (end == std::string_view::npos) end = input_.size();
  if (end > pos_) {
    text(input_.substr(pos_, end - pos_), char_refs ? TextKind::kRCDATA : TextKind::kRaw);
  }
  pos_ = end;
  if (pos_ < input_.size()) {
    pos_ += 2;
    tag(false);
  }
}

bool HTMLTokenizer::appropriateEndTagAt(std::size_t pos) const {
  const std::string_view rest = input_.substr(pos + 2);
  const std::size_t n = endTagNameLength(rest);
  return n != 0 && tagFromRawName(rest.substr(0, n)) == last_start_tag_;
}

// Script data keeps everything up to its end tag as text, but "<!--" opens an escaped part
// where "<script" opens a part in which the end tag does not count, until "</script".
void HTMLTokenizer::scriptData() {
  enum class S {
    kData,
    kEscaped,
    kEscapedDash,
    kEscapedDashDash,
    kDouble,
    kDoubleDash,
    kDoubleDashDash
  };
  S s = S::kData;
  const std::size_t n = input_.size();
  std::size_t i = pos_;
  // After "<" or "</", the letters of a name and whether "script" is what they spell; the
  // character after them must end a tag name for the name to count.
  const auto scriptWordAt = [&](std::size_t at, std::size_t& after) {
    std::size_t k = at;
    while (k < n && isAlpha(input_[k])) ++k;
    after = k;
    if (k == n) return false;
    const char c = input_[k];
    if (!(IsHTMLWhitespace(c) || c == '/' || c == '>')) return false;
    after = k + 1;
    return equalsIgnoringCase(input_.substr(at, k - at), "script");
  };
  std::size_t end = n;
  while (i < n) {
    const char c = input_[i];
    switch (s) {
      case S::kData:
        if (c == '<' && i + 1 < n && input_[i + 1] == '/') {
          if (appropriateEndTagAt(i)) {
            end = i;
            i = n;
            continue;
          }
          i += 2;
        } else if (c == '<' && input_.substr(i + 1, 3) == "!--") {
          i += 4;
          s = S::kEscapedDashDash;
        } else {
          ++i;
        }
        break;
      case S::kEscaped:
      case S::kEscapedDash:
      case S::kEscapedDashDash:
        if (c == '-') {
          s = s == S::kEscaped ? S::kEscapedDash : S::kEscapedDashDash;
          ++i;
        } else if (c == '<') {
          if (i + 1 < n && input_[i + 1] == '/') {
            if (appropriateEndTagAt(i)) {
              end = i;
              i = n;
              continue;
            }
            i += 2;
            s = S::kEscaped;
          } else if (i + 1 < n && isAlpha(input_[i + 1])) {
            std::size_t after = 0;
            s = scriptWordAt(i + 1, after) ? S::kDouble : S::kEscaped;
            i = after;
          } else {
            ++i;
            s = S::kEscaped;
          }
        } else {
          if (c == '>' && s == S::kEscapedDashDash)
            s = S::kData;
          else
            s = S::kEscaped;
          ++i;
        }
        break;
      case S::kDouble:
      case S::kDoubleDash:
      case S::kDoubleDashDash:
        if (c == '-') {
          s = s == S::kDouble ? S::kDoubleDash : S::kDoubleDashDash;
          ++i;
        } else if (c == '<') {
          ++i;
          s = S::kDouble;
          if (i < n && input_[i] == '/') {
            std::size_t after = 0;
            if (scriptWordAt(i + 1, after)) s = S::kEscaped;
            i = after;
          }
        } else {
          s = c == '>' && s == S::kDoubleDashDash ? S::kData : S::kDouble;
          ++i;
        }
        break;
    }
  }
  if (end > pos_) text(input_.substr(pos_, end - pos_), TextKind::kRaw);
  pos_ = end;
  if (pos_ < n) {
    pos_ += 2;
    tag(false);
  }
}

// At a '<' in the data state.
void HTMLTokenizer::tagOpen() {
  ++pos_;
  if (pos_ == input_.size()) {
    emit("<");
    return;
  }
  const char c = input_[pos_];
  if (c == '!') {
    markupDeclaration();
  } else if (c == '/') {
    ++pos_;
    if (pos_ == input_.size()) {
      emit("</");
    } else if (isAlpha(input_[pos_])) {
      tag(false);
    } else if (input_[pos_] == '>') {
      if (unclaimed_ == std::string_view::npos) unclaimed_ = pos_ - 2;
      ++pos_;
    } else {
      skipPast('>');  // a bogus comment
      emitComment();
    }
  } else if (isAlpha(c)) {
    tag(true);
  } else if (c == '?') {
    skipPast('>');
    emitComment();
  } else {
    emit("<");
  }
}

void HTMLTokenizer::skipPast(char c) {
  const std::size_t at = input_.find(c, pos_);
  pos_ = at == std::string_view::npos ? input_.size() : at + 1;
}

// At the first letter of a tag's name. A tag cut off by the end of the input is dropped.
void HTMLTokenizer::tag(bool start) {
  const std::size_t name_begin = pos_;
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (IsHTMLWhitespace(c) || c == '/' || c == '>') break;
    ++pos_;
  }
  const std::string_view name = input_.substr(name_begin, pos_ - name_begin);
  const HTMLTag tag = tagFromRawName(name);
  attributes_.clear();
  bool self_closing = false;
  if (!attributes(start, self_closing)) return;
  state_ = State::kData;
  const std::size_t from =
      unclaimed_ != std::string_view::npos ? unclaimed_ : name_begin - (start ? 1 : 2);
  unclaimed_ = std::string_view::npos;
  tag_name_ = nameInText(input_.substr(from, pos_ - from));
  if (start) {
    last_start_tag_ = tag;
    sink_->StartTag(tag, self_closing);
  } else {
    sink_->EndTag(tag);
  }
}

// From just after a tag's name to just after its '>'; false at the end of the input.
bool HTMLTokenizer::attributes(bool record, bool& self_closing) {
  const std::size_t n = input_.size();
  std::size_t i = pos_;
  const auto finish = [&](std::size_t at) {
    pos_ = at;
    return at <= n;
  };
  for (;;) {
    // Before an attribute's name, and after a '/' that did not close the tag.
    while (i < n && (IsHTMLWhitespace(input_[i]) || input_[i] == '/')) {
      if (input_[i] == '/' && i + 1 < n && input_[i + 1] == '>') {
        self_closing = true;
        return finish(i + 2);
      }
      ++i;
    }
    if (i == n) return finish(n + 1);
    if (input_[i] == '>') return finish(i + 1);
    // The name: its first character may be anything but white space, '/' and '>'.
    Attribute a{{i, i + 1}, {0, 0}};
    ++i;
    while (i < n && !IsHTMLWhitespace(input_[i]) && input_[i] != '/' && input_[i] != '>' &&
           input_[i] != '=') {
      ++i;
    }
    a.name.end = i;
    while (i < n && IsHTMLWhitespace(input_[i])) ++i;
    if (i < n && input_[i] == '=') {
      ++i;
      while (i < n && IsHTMLWhitespace(input_[i])) ++i;
      if (i == n) return finish(n + 1);
      const char q = input_[i];
      if (q == '"' || q == '\'') {
        const std::size_t close = input_.find(q, i + 1);
        if (close == std::string_view::npos) return finish(n + 1);
        a.value = {i + 1, close};
        i = close + 1;
        // After a quoted value anything but white space, '/' and '>' starts the next name.
      } else if (q == '>') {
        // An empty value.
      } else {
        const std::size_t begin = i;
        while (i < n && !IsHTMLWhitespace(input_[i]) && input_[i] != '>') ++i;
        a.value = {begin, i};
      }
    }
    if (record && attributes_.size() < kMaxAttributes) attributes_.push_back(a);
  }
}

void HTMLTokenizer::markupDeclaration() {
  // At the '!' of "<!".
  const std::string_view rest = input_.substr(pos_ + 1);
  if (rest.starts_with("--")) {
    comment(pos_ + 3);
    emitComment();
  } else if (rest.size() >= 7 && equalsIgnoringCase(rest.substr(0, 7), "doctype")) {
    // Every state of a doctype ends it at the first '>'.
    skipPast('>');
    unclaimed_ = std::string_view::npos;
    sink_->Doctype();
  } else if (rest.starts_with("[CDATA[") && sink_->CDATAAllowed()) {
    const std::size_t begin = pos_ + 8;
    const std::size_t close = input_.find("]]>", begin);
    const std::size_t end = close == std::string_view::npos ? input_.size() : close;
    if (end > begin) text(input_.substr(begin, end - begin), TextKind::kCDATA);
    pos_ = close == std::string_view::npos ? input_.size() : close + 3;
  } else {
    ++pos_;
    skipPast('>');
    emitComment();
  }
}

// The comment states, from just after "<!--": "<!-->" and "<!--->" close at once; otherwise
// "-->" or "--!>" closes it.
void HTMLTokenizer::comment(std::size_t pos) {
  const std::size_t n = input_.size();
  std::size_t i = pos;
  const auto at = [&](std::size_t k) { return k < n ? input_[k] : '\0'; };
  if (at(i) == '>' && i < n) {
    pos_ = i + 1;
    return;
  }
  if (at(i) == '-' && at(i + 1) == '>' && i + 1 < n) {
    pos_ = i + 2;
    return;
  }
  for (;;) {
    const std::size_t dashes = input_.find("--", i);
    if (dashes == std::string_view::npos) {
      pos_ = n;
      return;
    }
    i = dashes + 2;
    while (i < n && input_[i] == '-') ++i;
    if (i < n && input_[i] == '>') {
      pos_ = i + 1;
      return;
    }
    if (i + 1 < n && input_[i] == '!' && input_[i + 1] == '>') {
      pos_ = i + 2;
      return;
    }
    if (i >= n) {
      pos_ = n;
      return;
    }
  }
}

// Emits `raw` as text: CR LF and CR become LF, ill-formed bytes and the characters the input
// stream does not allow become U+FFFD, and character references are decoded where the kind of
// text has them. A U+0000 is a Null token where the tree builder decides, U+FFFD elsewhere.
void HTMLTokenizer::text(std::string_view raw, TextKind kind) {
  const bool char_refs =
      kind == TextKind::kData || kind == TextKind::kRCDATA || kind == TextKind::kAttribute;
  const bool null_token = kind == TextKind::kData || kind == TextKind::kCDATA;
  // What the slow path makes is gathered and handed on together with the runs around it, a
  // bounded amount at a time: a page of stray bytes is not a token per byte.
  constexpr std::size_t kGathered = 4096;
  std::string& gathered = gathered_;
  gathered.clear();
  const auto flush = [&] {
    if (!gathered.empty()) emit(gathered);
    gathered.clear();
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t j = i;
    for (;;) {
      while (j < raw.size() && kPlain[static_cast<unsigned char>(raw[j])]) ++j;
      if (j == raw.size() || static_cast<unsigned char>(raw[j]) < 0x80) break;
      const Decoded d = decodeUTF8(raw, j);
      if (d.code_point == kIllFormed || replacedInInput(d.code_point)) break;
      j += d.length;
    }
    if (j > i) {
      if (!gathered.empty() && j - i < kGathered) {
        gathered.append(raw, i, j - i);
      } else {
        flush();
        emit(raw.substr(i, j - i));
      }
    }
    if (j == raw.size()) break;
    if (gathered.size() >= kGathered) flush();
    const char c = raw[j];
    i = j + 1;
    if (c == '\r') {
      if (i < raw.size() && raw[i] == '\n') ++i;
      gathered += '\n';
    } else if (c == '\0') {
      if (null_token) {
        flush();
        unclaimed_ = std::string_view::npos;
        sink_->Null();
      } else {
        gathered += kReplacement;
      }
    } else if (c == '&' && char_refs) {
      const std::size_t used = charRef(raw.substr(j), kind == TextKind::kAttribute);
      if (used == 0) {
        gathered += '&';
      } else {
        i = j + used;
        gathered += decoded_;
      }
    } else if (c == '&' || c == '<') {
      gathered += c;
    } else {
      i = j + decodeUTF8(raw, j).length;
      gathered += kReplacement;
    }
  }
  flush();
}

// At the '&' of a character reference: decodes it into decoded_ and returns how many
// characters it took, or 0 when the '&' is only an ampersand.
std::size_t HTMLTokenizer::charRef(std::string_view raw, bool in_attribute) {
  decoded_.clear();
  if (raw.size() < 2) return 0;
  if (raw[1] == '#') {
    std::size_t i = 2;
    const bool hex = i < raw.size() && (raw[i] == 'x' || raw[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_begin = i;
    char32_t value = 0;
    while (i < raw.size() && (hex ? isHexDigit(raw[i]) : isDigit(raw[i]))) {
      const char c = raw[i];
      const char32_t digit = isDigit(c) ? c - '0' : toLower(c) - 'a' + 10;
      // Past the largest code point the value no longer matters.
      value = std::min<char32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
      ++i;
    }
    if (i == digits_begin) return 0;
    if (i < raw.size() && raw[i] == ';') ++i;
    if (value >= 0x80 && value <= 0x9F) value = kC1Replacements[value - 0x80];
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
    common::AppendUTF8(decoded_, value);
    return i;
  }
  std::size_t n = 1;
  while (n < raw.size() && n <= kLongestName && isAlnum(raw[n])) ++n;
  const std::string_view name = raw.substr(1, n - 1);
  if (name.empty()) return 0;
  if (n < raw.size() && raw[n] == ';' && name.size() < kLongestName) {
    char buffer[kLongestName + 1];
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = ';';
    if (const NamedCharRef* ref = findNamedRef(std::string_view(buffer, name.size() + 1))) {
      decoded_ = ref->text;
      return n + 1;
    }
  }
  for (std::size_t len = std::min(name.size(), kLongestLegacyName); len > 0; --len) {
    if (const NamedCharRef* ref = findNamedRef(name.substr(0, len))) {
      // In an attribute a bare legacy name followed by what could continue it stays as it is.
      if (in_attribute && len + 1 < raw.size() && (isAlnum(raw[len + 1]) || raw[len + 1] == '=')) {
        return 0;
      }
      decoded_ = ref->text;
      return len + 1;
    }
  }
  return 0;
}

std::string_view HTMLTokenizer::attributeName(const Attribute& a) const {
  std::string_view name = input_.substr(a.name.begin, a.name.end - a.name.begin);
  // gumbo loses a U+0000 that starts an attribute's name (its U+FFFD goes to the wrong buffer).
  if (name.starts_with('\0')) name.remove_prefix(1);
  return name;
}

const HTMLTokenizer::Attribute* HTMLTokenizer::findAttribute(std::string_view lower_name) const {
  for (const Attribute& a : attributes_) {
    if (equalsIgnoringCase(attributeName(a), lower_name)) return &a;
  }
  return nullptr;
}

bool HTMLTokenizer::HasAttribute(std::string_view lower_name) const {
  return findAttribute(lower_name) != nullptr;
}

bool HTMLTokenizer::AttributeValue(std::string_view lower_name, std::string& value) const {
  const Attribute* a = findAttribute(lower_name);
  if (a == nullptr) return false;
  decodeValue(*a, value);
  return true;
}

// Decoded as text is, with the attribute rules for character references.
void HTMLTokenizer::decodeValue(const Attribute& a, std::string& value) const {
  value.clear();
  HTMLTokenizer decoder(input_.substr(a.value.begin, a.value.end - a.value.begin));
  decoder.collect_ = &value;
  decoder.text(decoder.input_, TextKind::kAttribute);
}

std::uint64_t HTMLTokenizer::AttributesDigest() const {
  std::uint64_t digest = attributes_.size();
  std::string value;
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    const std::string_view name = attributeName(attributes_[i]);
    bool repeated = false;
    for (std::size_t k = 0; k < i && !repeated; ++k) {
      repeated = equalsIgnoringCase(attributeName(attributes_[k]), name);
    }
    if (repeated) continue;
    // FNV-1a over the lower-case name and the decoded value; summed so order does not count.
    std::uint64_t h = 14695981039346656037ULL;
    const auto mix = [&h](char c) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    };
    for (char c : name) mix(toLower(c));
    mix('\0');
    decodeValue(attributes_[i], value);
    for (char c : value) mix(c);
    digest += h;
  }
  return digest;
}

}  // namespace helpers
