#pragma once
// The page templates and the static assets compiled into the executable.
#include <memory>
#include <span>

#include "web/embedfs.hpp"

std::span<const web::EmbeddedFile> EmbeddedTemplates();
std::span<const web::EmbeddedFile> EmbeddedStatic();

namespace controllers {

std::shared_ptr<const web::EmbeddedFS> TemplateFS();
std::shared_ptr<const web::EmbeddedFS> StaticFS();

}  // namespace controllers
