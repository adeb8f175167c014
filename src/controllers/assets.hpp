#pragma once
// The page templates and the static assets compiled into the executable.
#include <span>

#include "web/embedfs.hpp"

std::span<const web::EmbeddedFile> EmbeddedTemplates();
std::span<const web::EmbeddedFile> EmbeddedStatic();
