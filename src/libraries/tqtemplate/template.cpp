#include "tqtemplate/template.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "tqtemplate/attribute/shared_cache.hpp"
#include "tqtemplate/attribute/text.hpp"

namespace tqtemplate {

namespace {

// Settings switch read at every lookup, so that a developer sees template edits at once.
bool devMode() {
  const char* env = std::getenv("TQENV");  // NOLINT(concurrency-mt-unsafe): nobody sets it
  return env != nullptr && std::string_view(env) == "dev";
}

// Process-wide cache of parsed templates by cache key.
class templateStorage {
 public:
  TemplatePtr GetTemplate(const std::string& key) const {
    return devMode() ? nullptr : templates_.Get(key);
  }
  void SetTemplate(const std::string& key, TemplatePtr tpl) { templates_.Set(key, std::move(tpl)); }
  void Clear() { templates_.Clear(); }

 private:
  attribute::SharedCache<TQTemplate> templates_;
};

// Never destroyed, so that threads still parsing while the process exits find it intact.
templateStorage& storage() {
  static auto* const instance = new templateStorage;
  return *instance;
}

std::string mismatchError(std::int64_t position, std::string_view name) {
  return "[RVTemplate]tag character postion " + std::to_string(position) + ", '" +
         std::string(name) + "' error！";
}

// One pass over the code points of the source. At every position, in this order: the
// prefixes are matched, a header's TagEnd is handled, and the character is collected into
// the header and the inner text being read; a character may take part in all three.
class scanner {
 public:
  explicit scanner(TQTemplate& tpl)
      : tpl_(tpl),
        src_(tpl.SourceString),
        size_(static_cast<std::int64_t>(src_.size())),
        tag_start_(attribute::DecodeUTF8(tpl.TagStart)),
        tag_end_(attribute::DecodeUTF8(tpl.TagEnd)),
        open_prefix_(attribute::DecodeUTF8(tpl.TagStart + tpl.NameSpace + ":")),
        close_prefix_(attribute::DecodeUTF8(tpl.TagStart + "/" + tpl.NameSpace + ":")) {}

  common::Error Run() {
    const char32_t start_first = tag_start_.front();
    const char32_t end_first = tag_end_.front();
    std::int64_t i = 0;
    while (i < size_) {
      const char32_t c = src_[static_cast<std::size_t>(i)];
      if (c == start_first || c == end_first) {
        if (c == start_first) {
          if (auto err = atTagStart(i)) return err;
        }
        if (c == end_first) {
          if (auto err = atTagEnd(i)) return err;
        }
        collect(i, i + 1);
        ++i;
        continue;
      }
      // Nothing but collecting happens until the next delimiter character.
      std::int64_t j = i + 1;
      while (j < size_) {
        const char32_t d = src_[static_cast<std::size_t>(j)];
        if (d == start_first || d == end_first) break;
        ++j;
      }
      collect(i, j);
      i = j;
    }
    return {};
  }

 private:
  struct closingName {
    std::u32string name;
    bool has_end = false;
    std::int64_t end = 0;
  };

  [[nodiscard]] bool startsAt(std::u32string_view text, std::int64_t at) const {
    if (at + static_cast<std::int64_t>(text.size()) > size_) return false;
    return std::u32string_view(src_).substr(static_cast<std::size_t>(at), text.size()) == text;
  }

  static std::int64_t length(std::u32string_view text) {
    return static_cast<std::int64_t>(text.size());
  }

  // Blanks in a closing name are ignored; a name runs to 64 characters before the read gives
  // up, so that a stray closing prefix does not scan the rest of the source.
  [[nodiscard]] closingName readClosingName(std::int64_t from) const {
    closingName out;
    for (std::int64_t at = from;; ++at) {
      if (at >= size_) return out;
      const char32_t c = src_[static_cast<std::size_t>(at)];
      if (c == ' ' || c == '\t') continue;
      if (c == tag_end_.front()) {
        if (startsAt(tag_end_, at)) {
          out.has_end = true;
          out.end = at + length(tag_end_);
          return out;
        }
        if (at + length(tag_end_) > size_) return out;
      }
      out.name.push_back(c);
      if (at - from >= 64) return out;
    }
  }

  common::Error atTagStart(std::int64_t i) {
    if (in_tag_ && startsAt(close_prefix_, i)) {
      // A closing tag met inside a header before any paired tag was opened has nothing to
      // close: it is left as text.
      if (open_set_ != nullptr) {
        if (auto err = closePairedTag(i)) return err;
      }
    }
    if (startsAt(open_prefix_, i)) {
      in_tag_ = true;
      in_header_ = true;
      tag_start_pos_ = i;
      header_start_ = i + length(open_prefix_);
    }
    return {};
  }

  common::Error closePairedTag(std::int64_t i) {
    const closingName closing = readClosingName(i + length(close_prefix_));
    const std::string name = attribute::EncodeUTF8(closing.name);
    const std::string& open_name = open_set_->GetTagName();
    if (name != open_name) return common::Error(common::Errc::kParse, mismatchError(i, name));
    TQTag tag;
    tag.TagName = open_name;
    tag.CAttribute = open_set_;
    tag.StartPos = tag_start_pos_;
    // Without a TagEnd the closing tag has no end of its own; the tag then ends where the
    // last paired tag ended.
    tag.EndPos = closing.has_end ? closing.end : last_end_;
    tag.InnerText = std::move(body_);
    addTag(std::move(tag));
    last_end_ = tpl_.CTags.back().EndPos;
    in_tag_ = false;
    body_start_ = -1;
    body_flag_ = false;
    body_.clear();
    return {};
  }

  common::Error atTagEnd(std::int64_t i) {
    if (!in_tag_ || !in_header_ || !startsAt(tag_end_, i)) return {};
    const std::string header = attribute::EncodeUTF8(header_);
    const auto [self_closing, slash] = IsEndOfForwardSlash(header);
    if (self_closing) {
      auto set =
          attribute::Parse(std::string_view(header).substr(0, static_cast<std::size_t>(slash)));
      if (!set) return set.Err();
      TQTag tag;
      tag.TagName = set.Value()->GetTagName();
      tag.CAttribute = std::move(set.Value());
      tag.StartPos = tag_start_pos_;
      tag.EndPos = i + length(tag_end_);
      addTag(std::move(tag));
      in_tag_ = false;
      last_end_ = 0;
    } else {
      auto set = attribute::Parse(header);
      if (!set) return set.Err();
      open_set_ = std::move(set.Value());
      body_start_ = i + length(tag_end_);
      body_flag_ = true;
    }
    in_header_ = false;
    header_start_ = -1;
    header_.clear();
    return {};
  }

  // Collects the characters of [from, to) into the header and the inner text being read.
  void collect(std::int64_t from, std::int64_t to) {
    const std::u32string_view src(src_);
    if (header_start_ != -1) {
      const std::int64_t begin = std::max(from, header_start_);
      if (begin < to) {
        header_.append(
            src.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(to - begin)));
      }
    }
    if (body_start_ != -1 && body_flag_) {
      const std::int64_t begin = std::max(from, body_start_);
      if (begin < to) {
        body_.append(
            src.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(to - begin)));
      }
    }
  }

  void addTag(TQTag tag) {
    tag.TagID = tpl_.Count;
    tpl_.CTags.push_back(std::move(tag));
    ++tpl_.Count;
  }

  TQTemplate& tpl_;
  const std::u32string& src_;
  const std::int64_t size_;
  const std::u32string tag_start_;
  const std::u32string tag_end_;
  const std::u32string open_prefix_;
  const std::u32string close_prefix_;

  bool in_tag_ = false;
  bool in_header_ = false;
  std::int64_t tag_start_pos_ = 0;
  std::int64_t header_start_ = -1;
  std::u32string header_;
  attribute::AttributePtr open_set_;
  std::int64_t body_start_ = -1;
  bool body_flag_ = false;
  std::u32string body_;
  std::int64_t last_end_ = 0;
};

bool hasAsciiAlnum(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

const std::string& TQTag::GetAttribute(std::string_view name) const {
  static const std::string nothing;
  return CAttribute == nullptr ? nothing : CAttribute->GetAtt(name);
}

std::string TQTag::GetInnerText() const { return attribute::EncodeUTF8(InnerText); }

std::pair<bool, std::int64_t> IsEndOfForwardSlash(std::string_view header) {
  std::size_t at = header.size();
  while (at > 0 && (header[at - 1] == ' ' || header[at - 1] == '\t')) --at;
  if (at > 0 && header[at - 1] == '/') return {true, static_cast<std::int64_t>(at - 1)};
  return {false, -1};
}

common::Error checkNameSpaceAndTag(const TQTemplate& tpl) {
  if (!hasAsciiAlnum(tpl.NameSpace))
    return common::Error(common::Errc::kParse, std::string(kErrNameSpace));
  if (tpl.TagStart.empty() || tpl.TagEnd.empty() || tpl.TagStart == tpl.TagEnd) {
    return common::Error(common::Errc::kParse, std::string(kErrDelimiters));
  }
  return {};
}

common::Result<TemplatePtr> ParseTemplate(std::string_view source, std::string_view name_space,
                                          std::string_view tag_start, std::string_view tag_end) {
  return parseTemplate(source, name_space, tag_start, tag_end, {});
}

common::Result<TemplatePtr> parseTemplate(std::string_view source, std::string_view name_space,
                                          std::string_view tag_start, std::string_view tag_end,
                                          std::string_view cache_key) {
  const std::string key = cache_key.empty() ? attribute::CacheKey(source) : std::string(cache_key);
  if (!key.empty()) {
    if (TemplatePtr cached = storage().GetTemplate(key)) return cached;
  }

  auto tpl = std::make_shared<TQTemplate>();
  tpl->NameSpace = name_space.empty() ? kDefaultNameSpace : name_space;
  tpl->TagStart = tag_start.empty() ? kDefaultTagStart : tag_start;
  tpl->TagEnd = tag_end.empty() ? kDefaultTagEnd : tag_end;
  if (auto err = checkNameSpaceAndTag(*tpl)) return err;

  tpl->SourceString = attribute::DecodeUTF8(source);
  // The minimum counts the prefix in bytes, which only differs from code points for
  // settings outside ASCII.
  const std::size_t open_prefix_bytes = tpl->TagStart.size() + tpl->NameSpace.size() + 1;
  if (tpl->SourceString.size() <= open_prefix_bytes + 3) {
    return common::Error(common::Errc::kParse, std::string(kErrSource));
  }

  if (auto err = scanner(*tpl).Run()) return err;

  TemplatePtr done = std::move(tpl);
  if (!key.empty()) storage().SetTemplate(key, done);
  return done;
}

void ClearCache() { storage().Clear(); }

}  // namespace tqtemplate
