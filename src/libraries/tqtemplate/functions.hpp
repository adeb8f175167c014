#pragma once
// The engine's function library: the tag functions "field" and "range", which turn a tag and
// a data map into text, and the text functions "ToUpper" and "ToLower".
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tqtemplate/template.hpp"

namespace tqtemplate {

class D;
// A data value: text, a 64-bit integer, a list of data maps, or none.
using Value = std::variant<std::monostate, std::string, std::int64_t, std::vector<D>>;

// A data map from names to values.
class D : public std::map<std::string, Value, std::less<>> {
 public:
  using Base = std::map<std::string, Value, std::less<>>;
  using Base::Base;
};

using TagLib = std::string (*)(const TQTag& tag, const D& data);
using TagFunc = std::string (*)(std::string_view text, std::span<const Value> args);

// "field" → TagField, "range" → TagRange.
const std::map<std::string, TagLib, std::less<>>& TagLibs();
// "ToUpper" → FuncToUpper, "ToLower" → FuncToLower.
const std::map<std::string, TagFunc, std::less<>>& TagFuncs();

// The text entry of `data` named by the tag's "name" attribute; empty text when there is none
// or it holds no text.
std::string TagField(const TQTag& tag, const D& data);

// The tag's inner text once for each element of the list named by its "name" attribute, with
// the field tags («[field:title/]») inside it replaced by the element's values. Empty text
// when the entry is missing or no list, or the inner text does not parse.
std::string TagRange(const TQTag& tag, const D& data);

std::string FuncToUpper(std::string_view text, std::span<const Value> args = {});
std::string FuncToLower(std::string_view text, std::span<const Value> args = {});

}  // namespace tqtemplate
