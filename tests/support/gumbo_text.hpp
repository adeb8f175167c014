#pragma once
// The text of the tree gumbo builds for a document: what the HTML-to-text converter is held
// to in its tests, its fuzz target and its benchmark.
#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline std::string GumboText(std::string_view html) {
  // The options the product had: with max_errors 0 gumbo skips part of its bookkeeping where
  // it would have recorded an error (a repeated attribute's name then sticks to the next one).
  const auto destroy = [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); };
  const std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()), destroy);
  std::string text;
  // Depth first in document order, with a stack of its own: documents nest thousands deep.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: text += node->v.text.text; break;
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                        : node->v.element.children;
        for (unsigned i = children.length; i > 0; --i) {
          pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
        break;
      }
      case GUMBO_NODE_COMMENT: break;
    }
  }
  return text;
}

}  // namespace support
