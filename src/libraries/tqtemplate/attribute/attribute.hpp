#pragma once
// The attribute set of one tag header: «body itemname="标题" type="text"» gives the tag name
// "body" under the key "tagname" and the two attributes. Parsed sets are cached for the life
// of the process and shared read-only between callers and threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace attribute {

inline constexpr std::string_view kTagNameKey = "tagname";
inline constexpr std::size_t kMaxHeaderBytes = 1024;
inline constexpr std::string_view kErrEmpty = "attribute parse string is empty";
inline constexpr std::string_view kErrTooLong = "string exceeds maximum limit";

using Items = std::map<std::string, std::string, std::less<>>;

class Attribute {
 public:
  // Attribute values stored by the parse; a name given twice counts twice, the tag name
  // does not count.
  std::int64_t Count = 0;
  // "tagname" holds the tag name; every other key is an attribute name, lower-cased and
  // trimmed, with its value as written (quotes removed, backslashes kept).
  attribute::Items Items;

  // The value of `name`, or empty text when there is none. The reference lives as long as
  // the set.
  [[nodiscard]] const std::string& GetAtt(std::string_view name) const;
  [[nodiscard]] const std::string& GetTagName() const;
  // A copy of the attributes without the tag name.
  [[nodiscard]] attribute::Items GetItems() const;
};

using AttributePtr = std::shared_ptr<const Attribute>;

// Parses a header text (UTF-8, at most 1024 bytes) or hands out the set cached for the same
// text.
common::Result<AttributePtr> Parse(std::string_view text);
// Forgets every cached set. For a caller that parses texts without end (a fuzzer): the cache
// keeps each distinct one, which a site's few templates never notice.
void ClearCache();

}  // namespace attribute
