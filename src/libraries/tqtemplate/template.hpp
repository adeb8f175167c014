#pragma once
// Tag templates: a text with tag markup in one namespace, self-closing («<{tq:title/}>») or
// paired («<{tq:list name='a'}>…<{/tq:list}>»), read into tag records with their attribute
// sets, positions and inner texts. Parsed templates are cached for the life of the process
// and shared read-only between callers and threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tqtemplate/attribute/attribute.hpp"

namespace tqtemplate {

inline constexpr std::string_view kDefaultNameSpace = "tq";
inline constexpr std::string_view kDefaultTagStart = "<{";
inline constexpr std::string_view kDefaultTagEnd = "}>";
inline constexpr std::string_view kErrNameSpace = "tqtemplate namespace is invalid";
inline constexpr std::string_view kErrDelimiters = "tagstart or tagend is invalid";
inline constexpr std::string_view kErrSource = "source string is invalid";

// Positions count code points of the template's SourceString from 0.
struct TQTag {
  bool IsReplace = false;
  std::string TagName;
  // A paired tag's text between its opening and its closing tag; empty for a self-closing one.
  std::u32string InnerText;
  std::int64_t StartPos = 0;
  std::int64_t EndPos = 0;
  attribute::AttributePtr CAttribute;
  std::string TagValue;
  std::int64_t TagID = 0;

  // The attribute's value, or empty text.
  [[nodiscard]] const std::string& GetAttribute(std::string_view name) const;
  [[nodiscard]] std::string GetInnerText() const;
};

struct TQTemplate {
  std::string NameSpace;
  std::string TagStart;
  std::string TagEnd;
  // Indexed by TagID: 0 for the first tag completed, then 1, 2, …
  std::vector<TQTag> CTags;
  std::int64_t Count = 0;
  std::u32string SourceString;
};

using TemplatePtr = std::shared_ptr<const TQTemplate>;

// Empty settings take their defaults ("tq", "<{", "}>"). The cache key depends on the source
// text only, so the same text parsed again with other settings gives the first template.
common::Result<TemplatePtr> ParseTemplate(std::string_view source, std::string_view name_space = {},
                                          std::string_view tag_start = {},
                                          std::string_view tag_end = {});
// Forgets every cached template, as attribute::ClearCache does its sets.
void ClearCache();

// ParseTemplate with the cache key given; an empty key means the key of the source text.
common::Result<TemplatePtr> parseTemplate(std::string_view source, std::string_view name_space,
                                          std::string_view tag_start, std::string_view tag_end,
                                          std::string_view cache_key);

// Checks the settings of a template whose settings are filled in.
common::Error checkNameSpaceAndTag(const TQTemplate& tpl);

// Whether the last character of the header other than spaces and tabs is "/", and the byte
// position of that slash (-1 when there is none).
std::pair<bool, std::int64_t> IsEndOfForwardSlash(std::string_view header);

}  // namespace tqtemplate
