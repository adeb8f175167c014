/*
 * Renders a named template from an embedded file set, with the mustache library filling in the
 * caller's values. A render first fetches the parsed template, from a cache guarded by a mutex
 * unless reload is on, then puts the partials and the values into one data object and renders a
 * private copy. The list of partial paths is built once in the constructor, while their texts are
 * looked up again at each render.
 */
#include "web/views.hpp"

#include <kainjow/mustache.hpp>

namespace web {

struct Views::Parsed {
  explicit Parsed(const std::string& text) : tmpl(text) {}
  kainjow::mustache::mustache tmpl;
};

Views::Views(std::shared_ptr<const EmbeddedFS> fs, std::string extension, bool reload)
    : fs_(std::move(fs)), extension_(std::move(extension)), reload_(reload) {
  for (const std::string& path : fs_->Paths()) {
    if (path.find("/partials/") != std::string::npos && path.ends_with(extension_)) {
      partial_paths_.push_back(path);
    }
  }
}

Views::~Views() = default;

common::Result<std::shared_ptr<const Views::Parsed>> Views::load(std::string_view name) const {
  if (!reload_) {
    std::lock_guard lock(mu_);
    if (auto it = parsed_.find(name); it != parsed_.end()) return it->second;
  }
  std::string path = std::string(name) + extension_;
  const EmbeddedFile* file = fs_->Find(path);
  if (!file) return common::Error("render: template " + std::string(name) + " does not exist");
  auto parsed = std::make_shared<const Parsed>(std::string(file->data));
  if (!parsed->tmpl.is_valid()) {
    return common::Error("render: template " + std::string(name) + ": " +
                         parsed->tmpl.error_message());
  }
  if (!reload_) {
    std::lock_guard lock(mu_);
    // Parsing ran without the lock, so two threads that miss together both parse the template. The
    // map keeps the first and ignores the second, and each caller returns the one it parsed.
    parsed_.emplace(std::string(name), parsed);
  }
  return std::shared_ptr<const Parsed>(parsed);
}

std::vector<std::pair<std::string, std::string>> Views::partials() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& path : partial_paths_) {
    const EmbeddedFile* file = fs_->Find(path);
    std::size_t slash = path.rfind('/');
    // With the extension ".html", "templates/partials/head.html" has its last slash at 18 and a
    // size of 28, so 28 - 18 - 1 - 5 = 4 characters from 19 on are kept: "head".
    std::string name = path.substr(slash + 1, path.size() - slash - 1 - extension_.size());
    out.emplace_back(std::move(name), std::string(file->data));
  }
  return out;
}

common::Result<std::string> Views::Render(std::string_view name, const ViewData& data) const {
  auto parsed = load(name);
  if (!parsed) return parsed.Err();
  kainjow::mustache::data values;
  // Every template below "<folder>/partials/" can be included by its base name, as in
  // {{> head}}, so that the pages share one frame.
  for (const auto& [partial_name, text] : partials()) {
    std::string copy = text;
    // The lambda owns its text because it runs during the render below, when the list this loop
    // walks is gone.
    values.set(partial_name, kainjow::mustache::partial([copy] { return copy; }));
  }
  for (const auto& [key, value] : data) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      values.set(key, *text);
    } else {
      values.set(key, std::get<bool>(value) ? kainjow::mustache::data::type::bool_true
                                            : kainjow::mustache::data::type::bool_false);
    }
  }
  // Rendering mutates the template's error state, so each render works on its own copy.
  kainjow::mustache::mustache tmpl = (*parsed)->tmpl;
  std::string out = tmpl.render(values);
  if (!tmpl.is_valid()) return common::Error("render: " + tmpl.error_message());
  return out;
}

}  // namespace web
