/*
 * Turns a header text, a tag name followed by name=value pairs, into a shared constant set of
 * attributes. Parse checks the size, looks the text up in a process-wide cache and, on a miss,
 * runs normalise and then scan and stores the result. That order matters: scan tests for plain
 * spaces alone and relies on normalise having folded tabs and line breaks into them.
 */
#include "tqtemplate/attribute/attribute.hpp"

#include <utility>

#include "tqtemplate/attribute/shared_cache.hpp"
#include "tqtemplate/attribute/text.hpp"

namespace attribute {

namespace {

// Gives GetAtt something lasting to refer to when a name is absent, as it returns a reference.
const std::string kNothing;

// Process-wide cache of parsed sets by the cache key of their header text.
class attributeStorage {
 public:
  void SetAttribute(const std::string& key, AttributePtr set) { sets_.Set(key, std::move(set)); }
  AttributePtr GetAttribute(const std::string& key) const { return sets_.Get(key); }
  void Clear() { sets_.Clear(); }

 private:
  SharedCache<Attribute> sets_;
};

// Never destroyed, so that threads still parsing while the process exits find it intact.
attributeStorage& storage() {
  static auto* const instance = new attributeStorage;
  return *instance;
}

bool isBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the text, folds every run of blanks into one space and trims white space from
// both ends.
std::u32string normalise(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    // DecodeOne reports the bytes it consumed, and the loop ends only because that moves the
    // position forward.
    at += DecodeOne(text.substr(at), c);
    if (isBlank(c)) {
      // Quotes are not known yet at this stage, so blanks inside a quoted value are folded as
      // well: "a", two tabs and "b" become "a b".
      if (!in_run) out.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(c);
  }
  const std::u32string_view trimmed = TrimWhiteSpace(out);
  return std::u32string(trimmed);
}

std::string lowerTrimmed(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : TrimWhiteSpace(text)) AppendUTF8(out, SimpleLower(c));
  return out;
}

bool isQuote(char32_t c) { return c == '"' || c == '\'' || c == '`'; }

// Walks the text once as a small state machine. For p id=x class="a b" it stores the tag name p,
// then id as x when the space closes it, then class as a b at the second quote, with Count ending
// at 2.
Attribute scan(std::u32string_view text) {
  enum class Mode { kName, kAfterEquals, kValue };
  Attribute set;
  bool reading_tag_name = true;
  std::u32string tag_name;
  Mode mode = Mode::kName;
  char32_t closing = ' ';
  std::u32string name_buffer;
  std::string current_name;
  std::string value_buffer;

  for (std::size_t at = 0; at < text.size(); ++at) {
    const char32_t c = text[at];
    if (reading_tag_name) {
      if (c != ' ') {
        tag_name.push_back(c);
        continue;
      }
      // The space that ends the tag name is not skipped: it goes on into the switch and starts
      // name_buffer, where lowerTrimmed later removes it.
      set.Items.insert_or_assign(std::string(kTagNameKey), lowerTrimmed(tag_name));
      reading_tag_name = false;
    }
    switch (mode) {
      case Mode::kName:
        if (c == '=') {
          current_name = lowerTrimmed(name_buffer);
          mode = Mode::kAfterEquals;
        } else {
          name_buffer.push_back(c);
        }
        break;
      case Mode::kAfterEquals:
        // Lets a space stand between the equals sign and the value.
        if (c == ' ') break;
        if (isQuote(c)) {
          closing = c;
        } else {
          // Without a quote this character already belongs to the value, which then runs to the
          // next space.
          AppendUTF8(value_buffer, c);
          closing = ' ';
        }
        mode = Mode::kValue;
        break;
      case Mode::kValue:
        // A backslash only keeps the closing character from ending the value; it stays.
        if (c == closing && text[at - 1] != '\\') {
          // Counts each finished pair, so a repeated name adds to Count again while its later
          // value replaces the earlier one.
          ++set.Count;
          set.Items.insert_or_assign(std::move(current_name), std::move(value_buffer));
          name_buffer.clear();
          current_name.clear();
          value_buffer.clear();
          mode = Mode::kName;
        } else {
          AppendUTF8(value_buffer, c);
        }
        break;
    }
  }
  // A name that no space followed is kept as written; an unfinished value or a name
  // without "=" is dropped.
  if (reading_tag_name && !tag_name.empty()) {
    set.Items.insert_or_assign(std::string(kTagNameKey), EncodeUTF8(tag_name));
  }
  return set;
}

}  // namespace

const std::string& Attribute::GetAtt(std::string_view name) const {
  auto found = Items.find(name);
  return found == Items.end() ? kNothing : found->second;
}

const std::string& Attribute::GetTagName() const { return GetAtt(kTagNameKey); }

Items Attribute::GetItems() const {
  // Qualified because the member Items hides the type of the same name inside this function.
  attribute::Items copy = Items;
  copy.erase(std::string(kTagNameKey));
  return copy;
}

common::Result<AttributePtr> Parse(std::string_view text) {
  if (text.empty()) return common::Error(common::Errc::kParse, std::string(kErrEmpty));
  if (text.size() > kMaxHeaderBytes)
    return common::Error(common::Errc::kParse, std::string(kErrTooLong));

  // The key is made from the text as received, so a hit skips decoding and scanning; an empty key
  // bypasses the cache both here and when storing.
  const std::string key = CacheKey(text);
  if (!key.empty()) {
    if (AttributePtr cached = storage().GetAttribute(key)) return cached;
  }
  // Two threads that miss on the same key may both get here; each scans for itself and returns its
  // own set.
  auto set = std::make_shared<const Attribute>(scan(normalise(text)));
  if (!key.empty()) storage().SetAttribute(key, set);
  return AttributePtr(std::move(set));
}

void ClearCache() { storage().Clear(); }

}  // namespace attribute
