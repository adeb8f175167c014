// Tag header texts from outside: the parse never fails beyond its two errors, and what it
// hands out is consistent with itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tqtemplate/attribute/attribute.hpp"
#include "tqtemplate/attribute/text.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool isValidUTF8(std::string_view text) {
  return attribute::EncodeUTF8(attribute::DecodeUTF8(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input starts from empty caches: they keep every distinct text, which would fill the
  // fuzzer's memory in a long run.
  attribute::ClearCache();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = attribute::Parse(text);
  if (size == 0) {
    check(!parsed.Ok() && parsed.Err().Text() == attribute::kErrEmpty);
    return 0;
  }
  if (size > attribute::kMaxHeaderBytes) {
    check(!parsed.Ok() && parsed.Err().Text() == attribute::kErrTooLong);
    return 0;
  }
  check(parsed.Ok() && parsed.Value() != nullptr);
  const attribute::Attribute& set = *parsed.Value();

  const attribute::Items items = set.GetItems();
  check(items.count(std::string(attribute::kTagNameKey)) == 0);
  check(static_cast<std::int64_t>(items.size()) <= set.Count);
  for (const auto& [name, value] : set.Items) {
    check(isValidUTF8(name) && isValidUTF8(value));
    const std::u32string decoded = attribute::DecodeUTF8(name);
    check(attribute::TrimWhiteSpace(decoded).size() == decoded.size());
    check(set.GetAtt(name) == value);
  }

  auto again = attribute::Parse(text);
  check(again.Ok() && again.Value().get() == parsed.Value().get());
  return 0;
}
