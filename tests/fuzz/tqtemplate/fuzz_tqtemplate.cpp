// Tag markup from outside, under several delimiter settings: the parse either fails with one
// of its errors or gives tags that are consistent with the source; the range function copes
// with whatever positions the parse produced.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tqtemplate/attribute/attribute.hpp"
#include "tqtemplate/attribute/text.hpp"
#include "tqtemplate/functions.hpp"
#include "tqtemplate/template.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

struct settings {
  std::string_view name_space;
  std::string_view tag_start;
  std::string_view tag_end;
};

// The first byte chooses the settings: the defaults, the two the product uses, a TagEnd that
// begins with TagStart, and settings outside ASCII.
constexpr std::array<settings, 5> kSettings{{
    {"", "", ""},
    {"field", "<", ">"},
    {"field", "[", "]"},
    {"n", "{", "{}"},
    {"x中", "《", "》"},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input starts from empty caches: they keep every distinct text, which would fill the
  // fuzzer's memory in a long run.
  tqtemplate::ClearCache();
  attribute::ClearCache();
  if (size == 0) return 0;
  const settings& chosen = kSettings[data[0] % kSettings.size()];
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed =
      tqtemplate::ParseTemplate(source, chosen.name_space, chosen.tag_start, chosen.tag_end);
  if (!parsed.Ok()) {
    check(!parsed.Err().Text().empty());
    return 0;
  }
  const tqtemplate::TQTemplate& tpl = *parsed.Value();
  const std::u32string_view text(tpl.SourceString);
  const auto length = static_cast<std::int64_t>(text.size());
  const std::u32string tag_start = attribute::DecodeUTF8(tpl.TagStart);

  check(tpl.Count == static_cast<std::int64_t>(tpl.CTags.size()));
  const tqtemplate::D data_map{{"name", "v"},
                               {"list", std::vector<tqtemplate::D>{{{"a", "x"}}, {}}}};
  for (std::size_t i = 0; i < tpl.CTags.size(); ++i) {
    const tqtemplate::TQTag& tag = tpl.CTags[i];
    check(tag.TagID == static_cast<std::int64_t>(i));
    check(tag.CAttribute != nullptr && tag.TagName == tag.CAttribute->GetTagName());
    check(tag.StartPos >= 0 && tag.StartPos < length);
    check(text.substr(static_cast<std::size_t>(tag.StartPos)).starts_with(tag_start));
    check(tag.EndPos >= 0 && tag.EndPos <= length);
    check(static_cast<std::int64_t>(tag.InnerText.size()) < length);
    tqtemplate::TagField(tag, data_map);
    tqtemplate::TagRange(tag, data_map);
  }
  return 0;
}
