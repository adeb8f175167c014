#include "web/views.hpp"

#include <kainjow/mustache.hpp>

namespace web {

struct Views::Parsed {
  explicit Parsed(const std::string& text) : tmpl(text) {}
  kainjow::mustache::mustache tmpl;
};

Views::Views(std::shared_ptr<const EmbeddedFS> fs, std::string extension, bool reload)
    : fs_(std::move(fs)), extension_(std::move(extension)), reload_(reload) {}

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
    parsed_.emplace(std::string(name), parsed);
  }
  return std::shared_ptr<const Parsed>(parsed);
}

common::Result<std::string> Views::Render(std::string_view name, const ViewData& data) const {
  auto parsed = load(name);
  if (!parsed) return parsed.Err();
  kainjow::mustache::data values;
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
