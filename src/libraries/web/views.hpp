#pragma once
// Pages rendered from the embedded template set; values are HTML-escaped.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "web/embedfs.hpp"

namespace web {

// A text, or a truth value for a conditional section.
using ViewData = std::map<std::string, std::variant<std::string, bool>>;

class Views {
 public:
  // A template is named by its path without the extension ("templates/home").
  // With reload on, every render parses the template anew.
  Views(std::shared_ptr<const EmbeddedFS> fs, std::string extension, bool reload);
  ~Views();
  common::Result<std::string> Render(std::string_view name, const ViewData& data) const;

 private:
  struct Parsed;
  common::Result<std::shared_ptr<const Parsed>> load(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> partials() const;

  std::shared_ptr<const EmbeddedFS> fs_;
  std::vector<std::string> partial_paths_;
  std::string extension_;
  bool reload_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> parsed_;
};

}  // namespace web
