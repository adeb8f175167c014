#pragma once
#include <string>
#include <string_view>

namespace helpers {

// The text of an HTML document as a browser's parser builds it: character references
// decoded, the text of script, style, title and textarea kept, tags, comments and the
// doctype dropped, and nothing added where elements begin or end.
std::string HTMLToText(std::string_view html);

}  // namespace helpers
